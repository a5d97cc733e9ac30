// The window on a port that Q418File.ini maps to a serial device server: a
// real ser2net on loopback, serving the simulator's pseudo-terminal with
// RFC 2217. Listing, Send File and Get File work as on a local port, and a
// server that goes away during a Get is a lost device that leaves the old
// local file as it was.
#include <QPushButton>
#include <QThread>
#include <algorithm>
#include <fstream>
#include <thread>

#include "WindowHarness.h"
#include "link/ComQ418.h"
#include "tests/support/Ser2net.h"
#include "window/Settings.h"

namespace q418::window::test {
namespace {

using q418::test::Ser2net;

// Telnet's escape byte everywhere, so that framing mistakes show in the data;
// no Ctrl-Z, which ends a file on the device.
std::string IacHeavy(std::size_t size) {
  std::string data(size, '\xFF');
  for (std::size_t i = 0; i < size; i += 7) data[i] = static_cast<char>(i % 251 == 0x1A ? 0 : i % 251);
  return data;
}

class NetworkPortWindowTest : public WindowTest {
 protected:
  void StartBehindServer(const sim::SimulatorOptions& options = {}) {
    sim_ = std::make_unique<sim::Simulator>(options);
    const std::string device = sim_->Start();
    server_ = std::make_unique<Ser2net>(device, Ser2net::Mode::Rfc2217);
    std::ofstream(Dir() + "Q418File.ini") << "[Ports]\nCOM1=" << server_->Url() << "\n";
  }
  void TearDown() override {
    WindowTest::TearDown();
    server_.reset();
  }
  std::unique_ptr<Ser2net> server_;
};

TEST_F(NetworkPortWindowTest, ListSendAndGetThroughTheServer) {
  StartBehindServer();
  sim_->PutFile("OLD.Q4I", "old\n");
  CreateForm();
  ASSERT_EQ(ComState, 0);
  EXPECT_EQ(RowNames(), QStringList{"OLD.Q4I"});

  const std::string data = IacHeavy(3000);
  WriteLocal("IAC.Q4I", data);
  prompts_->openAnswers.push_back({LocalPath("IAC.Q4I")});
  form_->SendCmd->click();
  EXPECT_TRUE(prompts_->Texts(Shown::Warning).isEmpty()) << prompts_->Texts(Shown::Warning).join(" | ").toStdString();
  EXPECT_TRUE(sim_->ReadFile("IAC.Q4I") == data) << "stored file differs";
  EXPECT_EQ(RowNames(), QStringList({"IAC.Q4I", "OLD.Q4I"}));

  SelectRows({"IAC.Q4I"});
  prompts_->saveAnswers.push_back(LocalPath("BACK.Q4I"));
  form_->GetCmd->click();
  EXPECT_TRUE(prompts_->Texts(Shown::Warning).isEmpty()) << prompts_->Texts(Shown::Warning).join(" | ").toStdString();
  EXPECT_TRUE(ReadLocal("BACK.Q4I") == data) << "file got back differs";
}

TEST_F(NetworkPortWindowTest, ServerGoneDuringAGetIsALostDevice) {
  // A slow line, so that the transfer is under way when the server goes.
  sim::SimulatorOptions options;
  options.baud = 38400;
  StartBehindServer(options);
  const std::string big(60 * 1024, 'b');
  sim_->PutFile("BIG.Q4I", big);
  CreateForm();
  ASSERT_EQ(ComState, 0);
  WriteLocal("BIG.Q4I", "old local file");

  std::thread killer([this] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto asked = [this] {
      const auto c = sim_->ReceivedCommands();
      return std::find(c.begin(), c.end(), "FILE BIG.Q4I R") != c.end();
    };
    while (!asked() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // some blocks in
    server_->Kill();
  });
  SelectRows({"BIG.Q4I"});
  prompts_->saveAnswers.push_back(LocalPath("BIG.Q4I"));
  prompts_->confirmAnswers.push_back(mrYes);  // overwrite
  form_->GetCmd->click();
  killer.join();

  const QStringList warnings = prompts_->Texts(Shown::Warning);
  ASSERT_EQ(warnings.size(), 1) << warnings.join(" | ").toStdString();
  EXPECT_TRUE(warnings[0].startsWith("3 - ")) << warnings[0].toStdString();
  EXPECT_TRUE(warnings[0].endsWith("(the serial device was lost: unplugged or switched off)"))
      << warnings[0].toStdString();
  EXPECT_EQ(ReadLocal("BIG.Q4I"), "old local file");
  EXPECT_TRUE(form_->RefreshCmd->isEnabled());
}

}  // namespace
}  // namespace q418::window::test
