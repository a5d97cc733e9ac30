// The directory listing: its own data handler and wait, and the entry list.
#include <algorithm>

#include "link/ComQ418.h"
#include "link/ComQ418State.h"

namespace q418::link {

// Fetches the device's directory and keeps it in the shared Exchange as a list of entries.
// ReadListing sends the DIR command and waits; meanwhile the port's handler feeds the bytes to
// TakeListingByte and wakes the wait. The entries stay until the next read or ClearListing, and
// SortListing reorders them in place, so an index for GetListingItem holds only until the next
// sort.
void TComQ418::ReadListing(std::int32_t filterNumber) {
  ClearError();
  ClearListing();
  s_->ListingReported = 0;
  auto& ex = s_->Ex;
  ex.StartAnswer();
  ex.HeaderSeen = false;
  ex.HeaderBad = false;
  auto& port = *s_->Port;
  port.OnTriggerAvail = [this](platform::TComPort&, std::size_t count) { OnListingData(count); };
  // Leftover bytes of an earlier exchange would otherwise be taken for the header line.
  port.DiscardInput();
  // Not through SendCommand: a port failure here passes out unchanged.
  port.SendBytes("DIR " + std::to_string(filterNumber) + "\r\n");
  ex.LinesParsed = 0;
  // A later Ask then no longer settles the line and repeats its command.
  s_->FirstCommand = false;
  if (!WaitListing(20000)) {
    SetError(1, "Time Out");
  } else if (ex.HeaderBad) {
    SetError(2, "Dir not ok");
  }
  RaiseIfError();
}

void TComQ418::OnListingData(std::size_t count) {
  auto& port = *s_->Port;
  for (std::size_t i = 0; i < count && port.InBuffUsed() > 0; ++i) {
    TakeListingByte(s_->Ex, port.ReadByte());
  }
  if (OnListingProgress) {
    // Until the Ctrl-Z the latest line may be the closing one, which is no file.
    const auto files =
        static_cast<std::int32_t>(s_->Ex.Entries.size()) - (s_->Ex.AnswerComplete ? 0 : 1);
    // With three entries and no Ctrl-Z yet, 2 is reported; the Ctrl-Z removes the closing entry,
    // the count is 2 again and nothing is repeated.
    if (files > s_->ListingReported) {
      s_->ListingReported = files;
      OnListingProgress(files);
    }
  }
  s_->Waits.Wake();
}

std::int32_t TComQ418::ListingCount() const {
  return static_cast<std::int32_t>(s_->Ex.Entries.size());
}

void TComQ418::GetListingItem(std::int32_t index, TQ418FileInfo& info) const {
  const auto& entries = s_->Ex.Entries;
  if (index < 0 || static_cast<std::size_t>(index) >= entries.size()) {
    throw std::out_of_range("DirItem out of range");
  }
  const DirEntry* e = entries[static_cast<std::size_t>(index)].get();
  if (e == nullptr) {
    // Ext and Content keep whatever the caller had in them.
    info.Name = "nil";
    return;
  }
  info.Name = e->Name;
  info.Ext = e->Ext;
  info.Content = e->Content;
}

void TComQ418::SortListing(int column, int direction) {
  const bool desc = direction == 1;
  int (*compare)(const DirEntry*, const DirEntry*) = nullptr;
  switch (column) {
    case 1:
      compare = desc ? &CompareByExtDesc : &CompareByExt;
      break;
    case 2:
      compare = desc ? &CompareByContentDesc : &CompareByContent;
      break;
    default:
      compare = desc ? &CompareByNameDesc : &CompareByName;
      break;
  }
  // Entries that compare equal end up in no fixed order.
  std::sort(s_->Ex.Entries.begin(), s_->Ex.Entries.end(),
            [compare](const auto& a, const auto& b) { return compare(a.get(), b.get()) < 0; });
}

void TComQ418::ClearListing() {
  auto& entries = s_->Ex.Entries;
  while (!entries.empty()) entries.pop_back();
}

}  // namespace q418::link
