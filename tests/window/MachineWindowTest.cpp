// Machines of the settings file in the "&Com" menu: two simulated Q418s on
// two pseudo-terminals, and a switch from one to the other.
#include <QAction>
#include <QMenu>
#include <algorithm>

#include "WindowHarness.h"
#include "window/Settings.h"

namespace q418::window::test {
namespace {

class MachineWindowTest : public WindowTest {
 protected:
  // COM1 and machine "mill-1" are the first simulator, "lathe-2" the second.
  void StartTwo() {
    other_ = std::make_unique<sim::Simulator>();
    other_->PutFile("LATHE.Q4I", "(LATHE)\n");
    const std::string otherPath = other_->Start();
    sim::SimulatorOptions options;
    options.linkPath = Dir() + "mill-port";
    StartSimulator(options, "[Machine mill-1]\nPort=" + options.linkPath +
                                "\n[Machine lathe-2]\nPort=" + otherPath + "\nBaud=57600\n");
    sim_->PutFile("MILL.Q4I", "(MILL)\n");
  }
  void TearDown() override {
    WindowTest::TearDown();
    if (other_) other_->Stop();
  }
  static long Inits(const sim::Simulator& s) {
    const auto cmds = s.ReceivedCommands();
    return std::count(cmds.begin(), cmds.end(), "FMODE?");
  }
  std::unique_ptr<sim::Simulator> other_;
};

TEST_F(MachineWindowTest, ChoosingAMachineInitialisesAgainstItAndIsKept) {
  StartTwo();
  CreateForm();
  ASSERT_EQ(ComState, 0);
  EXPECT_EQ(form_->windowTitle(), "Q418 File Manager");  // nothing chosen yet: COM1
  ASSERT_EQ(form_->MachineItems.size(), 2);
  EXPECT_EQ(form_->MachineItems[0]->text(), "mill-1");
  EXPECT_EQ(form_->MachineItems[1]->text(), "lathe-2");
  EXPECT_TRUE(form_->ComMenu->actions().contains(form_->MachineItems[1]));
  EXPECT_EQ(Inits(*sim_), 1);
  EXPECT_EQ(Inits(*other_), 0);

  form_->MachineItems[1]->trigger();
  ASSERT_EQ(ComState, 0);
  EXPECT_EQ(Inits(*other_), 1);
  EXPECT_EQ(Inits(*sim_), 1);
  EXPECT_EQ(form_->windowTitle(), "Q418 File Manager - lathe-2");
  EXPECT_EQ(RowNames(), QStringList({"LATHE.Q4I"}));
  EXPECT_TRUE(form_->MachineItems[1]->isChecked());
  EXPECT_FALSE(form_->MachineItems[0]->isChecked());
  EXPECT_EQ(form_->PortText().toStdString(), other_->DevicePath());
  EXPECT_NE(ReadIni().find("machine=lathe-2"), std::string::npos) << ReadIni();

  // The next start initialises against the kept machine.
  DestroyForm();
  form_.reset();
  pendingPrompts_ = std::make_unique<ScriptedPrompts>();
  CreateForm();
  ASSERT_EQ(ComState, 0);
  EXPECT_EQ(Inits(*other_), 2);
  EXPECT_EQ(Inits(*sim_), 1);
  EXPECT_EQ(form_->windowTitle(), "Q418 File Manager - lathe-2");

  // And back to the first, through its link path.
  form_->MachineItems[0]->trigger();
  EXPECT_EQ(Inits(*sim_), 2);
  EXPECT_EQ(RowNames(), QStringList({"MILL.Q4I"}));
  EXPECT_EQ(form_->windowTitle(), "Q418 File Manager - mill-1");
}

TEST_F(MachineWindowTest, WithoutMachinesTheMenuAndTitleStayAsTheyWere) {
  StartSimulator();
  CreateForm();
  ASSERT_EQ(ComState, 0);
  EXPECT_TRUE(form_->MachineItems.isEmpty());
  EXPECT_EQ(form_->windowTitle(), "Q418 File Manager");
  QStringList items;
  for (QAction* a : form_->ComMenu->actions()) items << (a->isSeparator() ? "-" : a->text());
  EXPECT_EQ(items, QStringList({"Init Com.", "Settings ...", "Statistics ..."}));
  EXPECT_EQ(ReadIni().find("machine="), std::string::npos);
}

}  // namespace
}  // namespace q418::window::test
