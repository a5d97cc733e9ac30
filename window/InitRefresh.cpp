// Initialisation of the link, refresh of the figures and listing, the filter.
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>

#include "window/DeviceText.h"
#include "window/FileFormState.h"
#include "window/Settings.h"

namespace q418::window {
namespace {

// A link code raised by the mode check is the state itself, while one raised by a later read
// arrives with 2 added. Code 1 therefore reads "No communication" in the first case and, as state
// 3, "Time Out" in the second.
QString InitFailureText(int state) {
  switch (state) {
    case 1:
      return "No communication with Q418";
    case 2:
      return "Q418 is not in communication mode.\r\nPlease select \"COM\" Menu on Q418";
    case 3:
      return "Time Out";
    case 4:
      return "Error : Wrong answer";
    default:
      return "Error com.";
  }
}

}  // namespace

void TFileForm::ClearFigures() {
  VerBox->clear();
  DirSizeBox->clear();
  DirFreeBox->clear();
  FNbrBox->clear();
  DNbrBox->clear();
  DirList->clear();
}

void TFileForm::InitCommunication() {
  ComState = 0;
  SetBusyCursor(true);
  try {
    link::TComQ418& link = Link();
    ShowStatus("Connecting to the Q418...");
    OpenConfiguredPort();
    link.LogErrors = LogTransferErrors;
    link.SetLogName(LogPath());
    link.EndAnswerTimeoutIsError = EndAnswerTimeout;
    // Runs only after the port has opened, so an exception from opening it leaves the previous
    // figures and rows on screen.
    ClearFigures();
    try {
      if (link.CheckFileMode()) {
        try {
          // "Ready" only once the listing is shown.
          ShowStatus(kReadingFigures);
          std::string version;
          link.GetVersion(version);
          VerBox->setText(FromDevice(version));
          ShowMemorySize();
          ShowMemoryFree();
          ReadAndShowListing(FilterIndex);
        } catch (const link::EComQ418& e) {
          // Caught here, inside the handler for the mode check, so that a failed read keeps its
          // own range: code 2 becomes state 4, "Wrong answer".
          ComState = e.Code + 2;
        }
      }
    } catch (const link::EComQ418& e) {
      ComState = e.Code;
    }
    if (ComState != 0) ShowWarning(InitFailureText(ComState));
  } catch (const std::exception& e) {
    // Failures outside the two inner handlers, such as an exception while opening the port, count
    // as state 1 but show their own message.
    ComState = 1;
    ShowWarning(MessageText(e.what()));
  }
  SetBusyCursor(false);
}

void TFileForm::RefreshListing(int filter) {
  SetBusyCursor(true);
  // Let the hourglass and the disabled controls show before the link waits.
  QCoreApplication::processEvents();
  try {
    ShowStatus(kReadingFigures);
    ShowMemorySize();
    ShowMemoryFree();
    ReadAndShowListing(filter);
  } catch (const link::EComQ418& e) {
    FNbrBox->clear();
    DNbrBox->clear();
    ShowWarning(LinkFailureText(e, Link().PortLost()));
    ComState = e.Code + 2;
  } catch (const std::exception& e) {
    ShowWarning(MessageText(e.what()));
  }
  SetBusyCursor(false);
}

// Every caller reads the listing next, which ends with "Ready": the figures
// alone leave the status saying what the command is doing.
void TFileForm::ShowMemorySize() {
  DirSizeBox->setText(QString::number(Link().GetMemorySize()));
}

void TFileForm::ShowMemoryFree() {
  DirFreeBox->setText(QString::number(Link().GetMemoryFree()));
}

void TFileForm::ShowListingProgress(std::int32_t entries) {
  ShowStatus("Reading the file list... " + QString::number(entries) +
             (entries == 1 ? " file" : " files"));
}

void TFileForm::ReadAndShowListing(int filter) {
  // FillListView appends rows, so the old ones must go first or they would be listed twice.
  DirList->clear();
  link::TComQ418& link = Link();
  ShowListingProgress(0);
  link.ReadListing(filter);
  const std::int32_t n = link.ListingCount();
  // From 12 entries on the column takes the narrower width. With a list ratio of 1.5, 135 becomes
  // 202.5 and is rounded up to 203.
  DirList->setColumnWidth(2, s_->scale.ListWidth(n >= 12 ? 135 : 151));
  // Sorting must come before the fill, which copies the entries in the link's current order.
  link.SortListing(SortColumn, SortDescending);
  FillListView();
  FNbrBox->setText(QString::number(link.GetFileCount()));
  ShowStatus(kReady);
}

// Only stores the choice; the list changes at the next read that is given FilterIndex.
void TFileForm::FilterBoxChange(int index) {
  FilterIndex = index;
}

}  // namespace q418::window
