// The link tells a port that closed by itself (the device hung up) from one
// that it closed: the failing transfer keeps its own code and text, and
// PortLost() says why the line went away.
#include <chrono>
#include <random>
#include <thread>

#include "LinkFixture.h"

namespace q418::link::test {
namespace {

std::string Data(std::size_t size) {
  std::mt19937 gen(7);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>('A' + gen() % 26);
  return s;
}

TEST_F(LinkTest, PortLostOnlyWhenTheDeviceHangsUp) {
  EXPECT_FALSE(link_->PortLost());
  link_->ClosePort();
  EXPECT_FALSE(link_->PortLost()) << "our own close is no loss";
  link_->OpenPort(1, 115200);

  struct Row {
    const char* what;
    bool put;
  };
  for (const Row row : {Row{"put", true}, Row{"get", false}}) {
    SCOPED_TRACE(row.what);
    link_->CheckFileMode();
    SetSimOption([](sim::SimulatorOptions& o) { o.hangUpAfterBlocks = 3; });
    sim_->PutFile("BIG.Q4I", Data(60000));
    WriteAll(Path("big.q4i"), Data(60000));
    const auto e = Raised([&] {
      if (row.put) {
        link_->SendFile(Path("big.q4i"));
      } else {
        link_->GetFile("BIG.Q4I", Path("got.q4i"), true);
      }
    });
    EXPECT_EQ(e.Code, 3);
    EXPECT_EQ(std::string(e.what()).rfind("Transmission ended : ", 0), 0u) << e.what();
    // The simulator notes its hang-up after closing the pty, so the link may see it first.
    for (int i = 0; i < 500 && !sim_->Stats().hungUp; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(sim_->Stats().hungUp);
    EXPECT_FALSE(link_->Port().Open());
    EXPECT_TRUE(link_->PortLost());

    // A device that comes back: opening again clears the loss.
    sim_ = std::make_unique<sim::Simulator>();
    sim_->LoadSampleFiles();
    device_ = sim_->Start();
    link_->SetDevicePath(device_);
    link_->OpenPort(1, 115200);
    EXPECT_FALSE(link_->PortLost());
  }
  link_->CheckFileMode();
  link_->ClosePort();
  EXPECT_FALSE(link_->PortLost());
}

}  // namespace
}  // namespace q418::link::test
