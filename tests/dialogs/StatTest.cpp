// The statistics box against a real link: counters shown and reset pair by
// pair, the empty display without a link, and the line error texts, read
// from the port at each showing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <vector>

#include "LineCountersFake.h"
#include "tests/support/PtyPair.h"
#include "QtPrinters.h"
#include "dialogs/Stat.h"
#include "link/ComQ418.h"
#include "platform/serial/PortMap.h"
#include "window/Prompts.h"

namespace q418::dialogs {
namespace {

// Holds the five displayed texts so that one comparison covers the whole box. A default Shown has
// five empty strings, which is what a form without a link is compared with.
struct Shown {
  QString sentFiles, sentErrors, gotFiles, gotErrors, line;
  bool operator==(const Shown&) const = default;
};

Shown ShownBy(const TStatForm& f) {
  return {f.SendFCntBox->text(), f.SendECntBox->text(), f.GetFCntBox->text(), f.GetECntBox->text(),
          f.LineBox->text()};
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Shown;
// without it a failure would print raw bytes.
void PrintTo(const Shown& s, std::ostream* os) {
  *os << "{" << s.sentFiles.toStdString() << ", " << s.sentErrors.toStdString() << ", "
      << s.gotFiles.toStdString() << ", " << s.gotErrors.toStdString() << ", "
      << s.line.toStdString() << "}";
}

class StatDialog : public ::testing::Test {
 protected:
  // Declared before the form, whose callback returns its address, so that it is destroyed after
  // the form.
  link::TComQ418 link{nullptr, qApp};
  TStatForm form{nullptr, [this] { return &link; }};

  // show() does nothing on a visible window, so the form is hidden first to make this a new
  // showing.
  void ShowAgain() {
    form.hide();
    form.show();
  }
};

TEST_F(StatDialog, ShowsCountersAndResetsEachPairAlone) {
  link.SentFiles = 3;
  // The largest 32-bit value; treated as signed it would appear as -1.
  link.SentErrors = 4294967295u;  // unsigned, no separators
  link.ReceivedFiles = 12;
  link.ReceivedErrors = 7;
  form.show();
  EXPECT_EQ(ShownBy(form), (Shown{"3", "4294967295", "12", "7", "none"}));

  form.SendResetCmd->click();
  EXPECT_EQ(ShownBy(form), (Shown{"0", "0", "12", "7", "none"}));
  EXPECT_EQ(link.SentFiles, 0u);
  EXPECT_EQ(link.SentErrors, 0u);
  EXPECT_EQ(link.ReceivedFiles, 12u);
  EXPECT_EQ(link.ReceivedErrors, 7u);

  link.SentFiles = 1;  // a transfer after the reset
  form.GetResetCmd->click();
  // The sent box still says 0 although the link now counts 1: resetting the received pair does not
  // refresh the other one.
  EXPECT_EQ(ShownBy(form), (Shown{"0", "0", "0", "0", "none"}));
  EXPECT_EQ(link.SentFiles, 1u);
  EXPECT_EQ(link.ReceivedFiles, 0u);
  EXPECT_EQ(link.ReceivedErrors, 0u);

  // A reset is not undone by closing the box; the next showing reads again.
  form.Button1->click();
  EXPECT_EQ(form.result(), window::mrOk);
  form.show();
  EXPECT_EQ(ShownBy(form), (Shown{"1", "0", "0", "0", "none"}));
}

TEST(StatDialogWithoutLink, ShowsNothing) {
  TStatForm form(nullptr, [] { return static_cast<link::TComQ418*>(nullptr); });
  form.show();
  // Without a link the boxes stay blank, with neither zeros nor "none".
  EXPECT_EQ(ShownBy(form), Shown{});
}

TEST(StatDialogTexts, LineErrorCodes) {
  // Codes 0 to 4 have texts of their own; the last three rows show unlisted codes sharing one
  // text, up to the 16-bit maximum.
  const std::vector<std::pair<std::uint16_t, const char*>> cases = {
      {0, "none"},
      {1, "COMM.DRV Overrun"},
      {2, "UART Overrun"},
      {3, "UART Parity error"},
      {4, "UART Framing error"},
      {9, "Transmit error"},
      {5, "Transmit error"},
      {65535, "Transmit error"},
  };
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(LineErrorText(code), text);
  }
}

TEST_F(StatDialog, FramingErrorIsShownOnceThenNone) {
  q418::test::PtyPair pty;
  // Also sets the faked count to zero, so it comes before the port is opened.
  test::FakeCountersFor(pty.SlaveName());
  platform::PortMap map;
  map.SetOverride(5, pty.SlaveName());
  link.SetPortMap(map);
  link.OpenPort(5, 115200);

  // The faked count only rises: it is 0, 1, 1 and 2 at the four showings. The third still has to
  // say "none", so what counts is an increase since the last reading, not the total.
  const std::vector<std::pair<bool, const char*>> showings = {
      {false, "none"},
      {true, "UART Framing error"},
      {false, "none"},  // reading the code cleared it
      {true, "UART Framing error"},
  };
  for (const auto& [errorBefore, text] : showings) {
    if (errorBefore) test::AddFramingError();
    ShowAgain();
    EXPECT_EQ(form.LineBox->text(), text);
  }

  test::AddFramingError();
  // The port closes with an error counted but not yet shown.
  link.ClosePort();
  ShowAgain();
  EXPECT_EQ(form.LineBox->text(), "none") << "a closed port reports nothing";
  // An empty path turns the fake off, so later tests reach the system's ioctl again.
  test::FakeCountersFor("");
}

}  // namespace
}  // namespace q418::dialogs
