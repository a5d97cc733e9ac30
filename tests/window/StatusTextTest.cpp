// What the status bar says while a command runs: the listing counts its
// entries as they arrive, and "Ready" comes only once everything is shown.
#include <QTreeWidget>
#include <algorithm>

#include "WindowHarness.h"
#include "window/Settings.h"

namespace q418::window::test {
namespace {

class StatusTextTest : public WindowTest {};

TEST_F(StatusTextTest, ListingCountsEntriesAndEndsWithReady) {
  sim::SimulatorOptions options;
  options.generatedEntries = 40;
  options.listingLineGap = std::chrono::milliseconds(20);
  StartSimulator(options);
  CreateForm();
  ASSERT_EQ(ComState, 0);

  QStringList statuses;
  int rowsWhenReady = -1;
  QObject::connect(form_.get(), &TFileForm::StatusShown, [&](const QString& text) {
    statuses << text;
    if (text == "Ready" && rowsWhenReady < 0) rowsWhenReady = form_->DirList->topLevelItemCount();
  });
  form_->RefreshAll->trigger();

  ASSERT_FALSE(statuses.isEmpty());
  EXPECT_EQ(statuses.first(), "Reading the memory figures...");
  EXPECT_EQ(statuses.last(), "Ready");
  EXPECT_EQ(statuses.count("Ready"), 1) << statuses.join(" | ").toStdString();
  EXPECT_EQ(rowsWhenReady, form_->DirList->topLevelItemCount());  // shown before "Ready"
  // The count climbs entry by entry, starting at 0, up to the whole listing.
  std::vector<int> counts;
  for (const QString& s : statuses) {
    const QString prefix = "Reading the file list... ";
    if (s.startsWith(prefix)) counts.push_back(s.mid(prefix.size()).section(' ', 0, 0).toInt());
  }
  // The count is told once per batch of received bytes: how many batches
  // there are depends on the machine's load, not every entry has its own.
  ASSERT_GE(counts.size(), 3u) << statuses.join(" | ").toStdString();
  EXPECT_EQ(counts.front(), 0);
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  EXPECT_EQ(counts.back(), form_->DirList->topLevelItemCount());
  EXPECT_TRUE(std::any_of(counts.begin(), counts.end(), [&](int c) { return c > 0 && c < counts.back(); }))
      << "the count climbs while entries arrive";
}

TEST_F(StatusTextTest, InitialisationSaysWhatItDoesUntilReady) {
  StartSimulator();
  sim_->PutFile("A.Q4I", "a\n");
  prompts_ = pendingPrompts_.get();
  form_ = std::make_unique<TFileForm>(std::move(pendingPrompts_), Dir());
  QStringList statuses;
  QObject::connect(form_.get(), &TFileForm::StatusShown,
                   [&](const QString& text) { statuses << text; });
  form_->FormCreate();
  ASSERT_EQ(ComState, 0);
  EXPECT_EQ(statuses, QStringList({"Connecting to the Q418...", "Reading the memory figures...",
                                   "Reading the file list... 0 files",
                                   "Reading the file list... 1 file", "Ready"}));
}

}  // namespace
}  // namespace q418::window::test
