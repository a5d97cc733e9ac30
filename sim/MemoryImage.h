// The simulated Q418's file memory: named files, the size and free figures,
// and the file list as the "DIR" command shows it. Not thread-safe; the
// Simulator guards it with its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q418::sim {

// Filters of the "DIR" command, by number 0 to 5.
enum class ListFilter {
  Iso = 0,
  MultiStep = 1,
  IsoAndMultiStep = 2,
  System = 3,
  Config = 4,
  All = 5
};

std::optional<ListFilter> FilterFromNumber(long number);
// Extension rules of the filters, compared without regard to letter case.
bool MatchesFilter(std::string_view name, ListFilter filter);

// One file line of the listing: "NAME.EXT" padded with blanks to 16
// characters, then the content column (from the 17th character).
std::string ListingLine(std::string_view name, std::string_view contents);

class MemoryImage {
 public:
  // A file stored anew is listed by its contents again.
  void Put(const std::string& name, std::string contents);
  // A file whose listing line shows `listed` as its content column, verbatim
  // (not cut, control bytes kept), as a damaged controller shows it.
  void PutListedAs(const std::string& name, std::string contents, std::string listed);
  std::optional<std::string> Read(const std::string& name) const;
  bool Remove(const std::string& name);
  void Clear();
  std::vector<std::string> Names() const;
  std::size_t Count() const { return files_.size(); }

  // Kilobytes taken by the files, each rounded up to a whole kb.
  std::uint64_t UsedKb() const;
  std::uint64_t UsedKbWithout(const std::string& name) const;

  // File lines of the listing for a filter, in name order.
  std::vector<std::string> ListingLines(ListFilter filter) const;

  void LoadSamples();
  void LoadHostile();  // adds the hostile set (sim/HostileFiles.h)
  // Throws std::runtime_error when the folder cannot be read.
  std::size_t LoadFolder(const std::string& folder);

 private:
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> listed_;  // content columns shown verbatim
};

}  // namespace q418::sim
