// Feeds random bytes through the link's listing byte handling and its line
// cut, and checks every step against an independent model: header rules,
// entries made and removed, the Name/Ext/Content cut, the field capacities and
// the orderings. The same bytes also go through the ordinary answer rules.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "link/ComQ418.h"
#include "link/Exchange.h"

using q418::link::DirEntry;
using q418::link::Exchange;
using q418::link::TComQ418;

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "listing fuzzer: %s\n", what);
  std::abort();
}
#define CHECK(c)        \
  do {                  \
    if (!(c)) Fail(#c); \
  } while (0)

struct RefEntry {
  std::string name, ext, content;
};

// Positions counted from 1 as the device's manual counts them.
RefEntry RefCut(const std::string& line) {
  RefEntry e;
  std::size_t p = 0;  // 1-based position of the first '.', 0 when none
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '.') {
      p = i + 1;
      break;
    }
  }
  auto chars = [&](std::size_t from, std::size_t to) {  // 1-based, inclusive, clipped
    std::string out;
    for (std::size_t k = from; k <= to && k <= line.size(); ++k) out += line[k - 1];
    return out;
  };
  if (p == 0) {
    e.ext = chars(1, 3);
  } else {
    e.name = p > 1 ? chars(1, std::min<std::size_t>(p - 1, 20)) : "";
    e.ext = chars(p + 1, p + 3);
  }
  e.content = chars(17, 46);
  return e;
}

struct RefListing {
  bool headerSeen = false, headerBad = false, complete = false;
  std::string pending;
  std::vector<RefEntry> entries;
  int lines = 0;

  void Take(std::uint8_t b) {
    if (b == '\n') return;
    if (b == '\r') {
      if (!headerSeen) {
        if (pending.size() >= 2 && pending[0] == 'O' && pending[1] == 'K') {
          headerSeen = true;
          pending.clear();
        } else {
          headerBad = true;
        }
        return;
      }
      entries.push_back(RefCut(pending));
      ++lines;
      pending.clear();
      return;
    }
    if (b == 0x1A) {
      if (!entries.empty()) entries.pop_back();
      complete = true;
      return;
    }
    pending.push_back(static_cast<char>(b));
  }
};

bool Same(const DirEntry& d, const RefEntry& r) {
  return d.Name == r.name && d.Ext == r.ext && d.Content == r.content;
}

int Sign(int v) {
  return (v > 0) - (v < 0);
}

// Unsigned byte order, a prefix before the longer text: what memcmp-based
// string comparison gives.
int RefCompare(const std::string& a, const std::string& b) {
  return Sign(a.compare(b));
}

void CheckOrderings(const DirEntry& a, const DirEntry& b) {
  auto two = [](int first, int second) { return first != 0 ? first : second; };
  const int byName = two(RefCompare(a.Name, b.Name), RefCompare(a.Ext, b.Ext));
  const int byExt = two(RefCompare(a.Ext, b.Ext), RefCompare(a.Name, b.Name));
  const int byContent = two(RefCompare(a.Content, b.Content), RefCompare(a.Name, b.Name));
  CHECK(TComQ418::CompareByName(&a, &b) == byName);
  CHECK(TComQ418::CompareByExt(&a, &b) == byExt);
  CHECK(TComQ418::CompareByContent(&a, &b) == byContent);
  CHECK(TComQ418::CompareByNameDesc(&a, &b) == -byName);
  CHECK(TComQ418::CompareByExtDesc(&a, &b) == -byExt);
  CHECK(TComQ418::CompareByContentDesc(&a, &b) == -byContent);
  CHECK(TComQ418::CompareByName(&b, &a) == -byName);
  CHECK(TComQ418::CompareByName(&a, nullptr) == 0);
  CHECK(TComQ418::CompareByContentDesc(nullptr, &b) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // 1. The listing handler, byte by byte, against the model.
  Exchange ex;
  RefListing ref;
  for (std::size_t i = 0; i < size; ++i) {
    q418::link::TakeListingByte(ex, data[i]);
    ref.Take(data[i]);
    CHECK(ex.HeaderSeen == ref.headerSeen);
    CHECK(ex.HeaderBad == ref.headerBad);
    CHECK(ex.AnswerComplete == ref.complete);
    CHECK(ex.Answer.size() == ref.pending.size());
    CHECK(ex.LinesParsed == ref.lines);
    CHECK(ex.Entries.size() == ref.entries.size());
    if (data[i] == '\r' && !ex.Entries.empty()) {
      CHECK(ex.Entries.back() != nullptr);
      CHECK(Same(*ex.Entries.back(), ref.entries.back()));
    }
  }
  CHECK(ex.Answer == ref.pending);
  for (std::size_t i = 0; i < ex.Entries.size(); ++i) {
    const DirEntry& d = *ex.Entries[i];
    CHECK(Same(d, ref.entries[i]));
    CHECK(d.Name.size() <= 20 && d.Ext.size() <= 3 && d.Content.size() <= 30);
    if (i > 0) CheckOrderings(*ex.Entries[i - 1], d);
  }

  // 2. The whole input as one line.
  const std::string line(reinterpret_cast<const char*>(data), size);
  const DirEntry whole = TComQ418::CutListingLine(line);
  CHECK(Same(whole, RefCut(line)));
  CheckOrderings(whole, whole);
  CHECK(TComQ418::CompareByName(&whole, &whole) == 0);

  // 3. The ordinary answer rules: low controls dropped, Ctrl-Z ends.
  Exchange answer;
  std::string expected;
  for (std::size_t i = 0; i < size && !answer.AnswerComplete; ++i) {
    q418::link::TakeAnswerByte(answer, data[i]);
    if (data[i] == 0x1A) {
      CHECK(answer.AnswerComplete);
    } else {
      CHECK(!answer.AnswerComplete);
      if (data[i] >= 0x13) expected.push_back(static_cast<char>(data[i]));
    }
    CHECK(answer.Answer == expected);
  }
  return 0;
}
