/*
 * Checks the functions that turn transfer result codes into operator text. MessageForCode looks a
 * code up in a table and falls back to the system's errno text, while FinishText adds the file
 * path for errno failures. The remaining cases cover sorting local file faults from line faults,
 * status texts and display names. The tests share no state and need no port.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "xmodem/Messages.h"

namespace q418::xmodem {
namespace {

TEST(Messages, TableRowsByAbsoluteCode) {
  const struct {
    // Texts are compared whole, so the trailing blank in rows such as 4707 counts.
    int code;
    const char* text;
  } rows[] = {
      {0, "OK"},
      {-2, "File not found"},
      {-101, "Disk is full"},
      {-103, "File/device not open"},
      {-162, "General failure"},
      {-1005, "ComPort component not assigned"},
      {-5001, "No more trigger slots"},
      {-6005, "Cancel requested"},
      {-6008, "Too many errors during protocol"},
      {-6012, "Cant write file"},
      {4707, "File skipped "},
      {4711, "Duplicate block received and ignored "},
      {6009, "Block sequence error in Xmodem"},  // the sign does not matter
      {65536 - 6006, "Fatal time out"},         // taken as a 16-bit value
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    // 65536 - 6006 is 59530, which reads as -6006 in 16 signed bits and so finds the time-out row.
    EXPECT_EQ(MessageForCode(r.code), r.text);
  }
}

TEST(Messages, CodesOutsideTheTableUseTheSystemText) {
  EXPECT_EQ(MessageForCode(-EACCES), std::strerror(EACCES));
  EXPECT_EQ(MessageForCode(-ENOSPC), std::strerror(ENOSPC));
  const std::string unknown = MessageForCode(-7777);
  EXPECT_FALSE(unknown.empty());
  EXPECT_EQ(unknown.find("  "), std::string::npos);
  // The cast keeps bytes above 127, as in a translated system text, from counting as negative;
  // only control characters fail.
  for (char c : unknown) EXPECT_GE(static_cast<unsigned char>(c), 32);
}

// A local file error reads as the system's text for its errno, with the
// path, even where the table has a row of the same number (EIO is 5).
TEST(Messages, FinishTextOfLocalFileErrorsIsTheSystemTextWithThePath) {
  const struct {
    int code;
    std::string text;
  } rows[] = {
      {-EIO, std::string(std::strerror(EIO)) + " : /home/op/PROG1.Q4I"},
      {-ENOENT, std::string(std::strerror(ENOENT)) + " : /home/op/PROG1.Q4I"},
      {-ENOSPC, std::string(std::strerror(ENOSPC)) + " : /home/op/PROG1.Q4I"},
      {-101, "Disk is full"},
      {-103, "File/device not open"},
      {-1005, "ComPort component not assigned"},
      {-6009, "Block sequence error in Xmodem"},
      {0, "OK"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    // Only the errno rows gain " : " and the path; table codes such as -101 keep their plain text.
    EXPECT_EQ(FinishText(r.code, "/home/op/PROG1.Q4I"), r.text);
  }
  EXPECT_NE(FinishText(-EIO, "x"), MessageForCode(-EIO) + " : x");
}

TEST(Messages, LocalFileFaultsAreToldFromFaultsOfTheLine) {
  // -101, -103 and -6012 count as local although they are not errno values.
  for (const int local : {-ENOSPC, -EFBIG, -EIO, -101, -103, -6012}) EXPECT_TRUE(IsLocalFileFault(local)) << local;
  for (const int line : {0, -6005, -6006, -6008, -6009, -6014, -1005, 4713}) EXPECT_FALSE(IsLocalFileFault(line)) << line;
}

TEST(Messages, StatusTextOnlyForStatusCodes) {
  EXPECT_EQ(StatusText(4700), "OK");
  EXPECT_EQ(StatusText(4714), "At end of file");
  EXPECT_EQ(StatusText(4717), "Aborting on carrier loss");
  // 0 reads "OK" in MessageForCode but has no status text; 4700 is the status code for it.
  EXPECT_EQ(StatusText(0), "");
  EXPECT_EQ(StatusText(-6005), "");
  EXPECT_EQ(StatusText(4724), "");
}

TEST(Messages, DisplayNames) {
  EXPECT_EQ(ProtocolTypeName(3), "Xmodem1K");
  EXPECT_EQ(ProtocolTypeName(0), "None");
  // Numbers without a name of their own give the fallback text, not an empty string.
  EXPECT_EQ(ProtocolTypeName(12), "None");
  EXPECT_EQ(BlockCheckName(3), "Crc16");
  EXPECT_EQ(BlockCheckName(1), "Checksum");
  EXPECT_EQ(BlockCheckName(9), "No check");
}

}  // namespace
}  // namespace q418::xmodem
