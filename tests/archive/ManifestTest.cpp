// The manifest read back from a folder people may edit, and the mapping
// between device names and the names of their files.
#include <gtest/gtest.h>

#include <string>

#include "archive/LocalNames.h"
#include "archive/Manifest.h"
#include "archive/TextDiff.h"

using namespace q418::archive;

namespace {

// As long as a SHA-256 digest in hex, so a manifest that carries it passes the digest check.
const std::string kSha(64, 'a');

// The two entries differ where the format could lose something: a name outside ASCII, content with
// spaces and a "%", an empty content, size 0 and both values of the verified flag. The machine is
// left unset on purpose.
Manifest Sample() {
  Manifest m;
  m.version = "Q418 V2.10 SIM";
  m.memorySizeKb = 512;
  m.memoryFreeKb = 499;
  m.port = "/dev/pts/3";
  m.date = "2026-12-16T10:45:00Z";
  m.files.push_back({"CAF\xC9.Q4I", "CAF\xC3\x89.Q4I", 1234, kSha, "FACE MILL 50% (TOP)", true});
  m.files.push_back({"EMPTY.Q4I", "EMPTY.Q4I", 0, std::string(64, '0'), "", false});
  return m;
}

TEST(Manifest, RoundTripKeepsEveryByte) {
  const Manifest m = Sample();
  const std::string text = FormatManifest(m);
  for (const char c : text) {
    // char may be signed, and a byte such as 0xC9 would then compare as negative. The cast makes
    // the range check work on values from 0 to 255.
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte < 0x7F)) << "plain ASCII lines";
  }
  const Manifest back = ParseManifest(text);
  EXPECT_EQ(back.version, m.version);
  EXPECT_EQ(back.memorySizeKb, 512);
  EXPECT_EQ(back.memoryFreeKb, 499);
  EXPECT_EQ(back.port, m.port);
  // A machine that was never set comes back as an empty string and is no error.
  EXPECT_EQ(back.machine, "");
  EXPECT_EQ(back.date, m.date);
  ASSERT_EQ(back.files.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back.files[i].deviceName, m.files[i].deviceName);
    EXPECT_EQ(back.files[i].localName, m.files[i].localName);
    EXPECT_EQ(back.files[i].size, m.files[i].size);
    EXPECT_EQ(back.files[i].sha256, m.files[i].sha256);
    EXPECT_EQ(back.files[i].content, m.files[i].content);
    EXPECT_EQ(back.files[i].verified, m.files[i].verified);
  }
  // A CR before each LF (an editor's doing) reads the same.
  std::string crlf;
  // Only the line ends are altered; everything else is copied as it stands.
  for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(ParseManifest(crlf).files.size(), 2u);
}

TEST(Manifest, DamagedTextIsRejectedNamingTheLine) {
  const std::string good = FormatManifest(Sample());
  // Makes a damaged copy of the good text by changing the first match of a piece. The piece must
  // be present: if the format changed and it were gone, the row would no longer test the damage it
  // names.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  struct Row {
    std::string what;
    std::string text;
    std::string reason;
  };
  // Each row damages one thing in text that is otherwise valid, so the expected reason can only
  // come from that. On a file's line the device name stands before the local one. Names are judged
  // after decoding: "..%2FX.Q4I" is refused like "../X.Q4I". A raw space starts a new field, so
  // "FACE MORE" gives a field too many. The cut rows show that the text must hold an "end" record
  // and finish with a line end.
  const Row rows[] = {
      {"empty", "", "not a Q418 backup manifest"},
      {"other version", replaced("Q418-BACKUP 1", "Q418-BACKUP 2"), "version this program does not know"},
      {"parent folder", replaced("CAF%C3%89.Q4I", "../X.Q4I"), "not a plain name"},
      {"a path", replaced("CAF%C3%89.Q4I", "sub/X.Q4I"), "not a plain name"},
      {"escaped slash", replaced("CAF%C3%89.Q4I", "..%2FX.Q4I"), "not a plain name"},
      {"hidden", replaced("CAF%C3%89.Q4I", ".git"), "not a plain name"},
      {"NUL", replaced("CAF%C3%89.Q4I", "A%00.Q4I"), "not a plain name"},
      {"the manifest", replaced("CAF%C3%89.Q4I", "Q418-backup.manifest"), "manifest's own name"},
      {"another file's name", replaced("EMPTY.Q4I EMPTY.Q4I", "EMPTY.Q4I notes.txt"),
       "not the one a backup gives this device name (EMPTY.Q4I)"},
      {"another case", replaced("EMPTY.Q4I EMPTY.Q4I", "empty.q4i EMPTY.Q4I"), "not the one a backup gives"},
      {"bad digest", replaced(kSha, "xyz"), "SHA-256"},
      {"negative size", replaced(" 1234 ", " -1 "), "no valid number"},
      {"bad escape", replaced("FACE", "FA%GE"), "bad %-escape"},
      {"cut escape", replaced("(TOP)", "(TOP)%4"), "bad %-escape"},
      {"raw byte", replaced("FACE", "FA\xC9"), "raw control or non-ASCII"},
      {"no end", good.substr(0, good.find("end ")), "cut short"},
      {"cut line", good.substr(0, good.size() - 1), "not complete"},
      {"wrong count", replaced("end 2", "end 3"), "different number"},
      {"text after", good + "file X.Q4I X.Q4I 1 " + kSha + "\n", "after the \"end\""},
      {"unknown record", replaced("kept ", "lost "), "unknown record"},
      {"missing date", replaced("date 2026-12-16T10:45:00Z\n", ""), "\"date\" expected"},
      {"bad date", replaced("2026-12-16T10:45:00Z", "yesterday"), "date"},
      {"too many fields", replaced(" FACE", " FACE MORE"), "4 or 5 fields"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    try {
      // Must throw; the next line runs only when damaged text was accepted.
      ParseManifest(r.text);
      ADD_FAILURE() << "accepted";
    } catch (const ManifestError& e) {
      const std::string message = e.what();
      // The message has to begin with the line's number, even for empty text, so that a person who
      // edited the manifest can find the place.
      EXPECT_EQ(message.rfind("line ", 0), 0u) << message;
      EXPECT_NE(message.find(r.reason), std::string::npos) << message;
    }
  }
}

TEST(LocalNames, DeviceNamesMapToPlainNamesAndBack) {
  struct Row {
    std::string device;
    std::string local;
  };
  // Characters that would be unclear or harmful in a local name become "%" and two hex digits. "%"
  // is escaped as well: were "A%B.Q4I" kept as it is, its name could not be told from an escape.
  // Of a leading ".." only the first dot is escaped, which is enough to make the name neither
  // hidden nor the parent folder.
  const Row rows[] = {
      {"PROG1.Q4I", "PROG1.Q4I"},
      {"CAF\xC9.Q4I", "CAF\xC3\x89.Q4I"},  // ISO 8859-1 as the file system's UTF-8
      {"A/B.Q4I", "A%2FB.Q4I"},
      {"A%B.Q4I", "A%25B.Q4I"},
      {"A\x01" "B.Q4I", "A%01B.Q4I"},
      {"A\x85.Q4I", "A%85.Q4I"},  // a C1 control byte
      {".X.Q4I", "%2EX.Q4I"},     // never hidden
      {"..", "%2E."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.local);
    EXPECT_EQ(LocalFileName(r.device), r.local);
    EXPECT_TRUE(IsPlainLocalName(LocalFileName(r.device)));
    // The way back is checked only for names that IsDeviceName accepts; some rows are here just to
    // show that any byte gives a plain local name.
    if (IsDeviceName(r.device)) {
      EXPECT_EQ(DeviceNameOfLocal(r.local), r.device);
    }
  }
  // Files that are not device files: the manifest, hidden files, names
  // without a short extension, characters outside ISO 8859-1.
  for (const std::string& local : {std::string(kManifestName), std::string(".git"), std::string("notes"),
                                  std::string("notes.text"), std::string("a.txt.bak"),
                                  std::string("\xE2\x82\xAC.Q4I"), std::string("A.Q4I.part")}) {
    // No value, rather than an empty name, says that the file is not a device file. "notes.text"
    // fails by its four-letter extension, "a.txt.bak" and "A.Q4I.part" have a second dot, and the
    // euro sign has no byte in ISO 8859-1.
    EXPECT_EQ(DeviceNameOfLocal(local), std::nullopt) << local;
  }
  // A file a person named as a put would send it.
  EXPECT_EQ(DeviceNameOfLocal("prog9.q4i"), "PROG9.Q4I");
  // The ASCII letters are raised, but "é" keeps its lower-case byte 0xE9 and does not become 0xC9.
  EXPECT_EQ(DeviceNameOfLocal("caf\xC3\xA9.q4i"), "CAF\xE9.Q4I");
}

TEST(TextDiff, UnifiedHunksOfChangedLines) {
  const std::string before = "%\nO1000\nG0 X0\nG1 X10\nM30\n";
  const std::string after = "%\nO1000\nG0 X0\nG1 X12\nM30\n";
  EXPECT_EQ(UnifiedDiff(before, after, "a", "b"),
            "--- a\n+++ b\n@@ -1,5 +1,5 @@\n %\n O1000\n G0 X0\n-G1 X10\n+G1 X12\n M30\n");
  // Equal texts give an empty string, without even the two header lines, so a caller can test for
  // a difference by emptiness.
  EXPECT_EQ(UnifiedDiff(before, before, "a", "b"), "");
  EXPECT_TRUE(IsText(before));
  // A zero byte makes the data binary. The length 3 is needed to keep that byte and the "B" in the
  // string.
  EXPECT_FALSE(IsText(std::string("A\0B", 3)));
}

// Line ends: CR LF programs read as text; an ending shows only on a changed
// line whose ending differs from the other version's.
TEST(TextDiff, LineEndsMarkedOnlyWhereTheVersionsDiffer) {
  // The field hunks holds what follows the two header lines, which are the same in every case and
  // are added in the loop below.
  struct Case {
    const char* what;
    std::string before, after, hunks;
  };
  // Removed and added lines are paired in order, and a pair is marked only if its endings differ:
  // in A, B against C, D the first pair ends alike and stays bare, the second goes from CR LF to
  // LF and shows both. An added line has no partner and is measured against the program's other
  // lines, so LF is marked among CR LF lines and CR LF is not. A CR that no LF follows belongs to
  // the text and ends no line.
  const Case cases[] = {
      {"CR LF both sides, one line changed", "%\r\nO1\r\nG1 X10\r\nM30\r\n",
       "%\r\nO1\r\nG1 X12\r\nM30\r\n", "@@ -1,4 +1,4 @@\n %\n O1\n-G1 X10\n+G1 X12\n M30\n"},
      {"LF both sides, one line changed", "%\nO1\nG1 X10\nM30\n", "%\nO1\nG1 X12\nM30\n",
       "@@ -1,4 +1,4 @@\n %\n O1\n-G1 X10\n+G1 X12\n M30\n"},
      {"one line's ending alone changed", "%\r\nO1\r\nG1 X10\r\nM30\r\n",
       "%\r\nO1\r\nG1 X10\nM30\r\n",
       "@@ -1,4 +1,4 @@\n %\n O1\n-G1 X10 <CR LF>\n+G1 X10 <LF>\n M30\n"},
      {"a line's text and ending changed", "%\r\nG1 X10\r\nM30\r\n", "%\r\nG1 X12\nM30\r\n",
       "@@ -1,3 +1,3 @@\n %\n-G1 X10 <CR LF>\n+G1 X12 <LF>\n M30\n"},
      {"a replacement pairs its lines in order", "%\r\nA\r\nB\r\nM30\r\n", "%\r\nC\r\nD\nM30\r\n",
       "@@ -1,4 +1,4 @@\n %\n-A\n-B <CR LF>\n+C\n+D <LF>\n M30\n"},
      {"an added LF line in a CR LF program", "%\r\nO1\r\nM30\r\n", "%\r\nO1\r\nG0 X0\nM30\r\n",
       "@@ -1,3 +1,4 @@\n %\n O1\n+G0 X0 <LF>\n M30\n"},
      {"an added CR LF line in a CR LF program", "%\r\nO1\r\nM30\r\n",
       "%\r\nO1\r\nG0 X0\r\nM30\r\n",
       "@@ -1,3 +1,4 @@\n %\n O1\n+G0 X0\n M30\n"},
      {"the whole program from CR LF to LF", "%\r\nM30\r\n", "%\nM30\n",
       "@@ -1,2 +1,2 @@\n-% <CR LF>\n-M30 <CR LF>\n+% <LF>\n+M30 <LF>\n"},
      {"the last line's end removed", "%\nM30\n", "%\nM30",
       "@@ -1,2 +1,2 @@\n %\n-M30 <LF>\n+M30 <no line end>\n"},
      {"a CR inside a line is the line's own", "%\r\nA\rB\r\n", "%\r\nA\rC\r\n",
       "@@ -1,2 +1,2 @@\n %\n-A\rB\n+A\rC\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(UnifiedDiff(c.before, c.after, "a", "b"), "--- a\n+++ b\n" + c.hunks);
  }
}

}  // namespace
