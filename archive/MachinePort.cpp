#include "archive/MachinePort.h"

#include "archive/MachineList.h"

namespace q418::archive {

void OpenPortText(link::TComQ418& link, std::string_view portText, int baud) {
  if (const auto number = ComNumberOf(portText)) {
    link.SetDevicePath({});
    link.OpenPort(*number, baud);
    return;
  }
  if (!IsPortText(portText)) throw link::EComQ418(4, "RS232 - Invalid Com Port");
  // The path stands for the port number the link is given.
  link.SetDevicePath(std::string(portText));
  link.OpenPort(1, baud);
}

}  // namespace q418::archive
