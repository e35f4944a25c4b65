// Command-line step, install and removal, against a fake system (both kinds) and, on Linux, for real.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "install.h"
#include "install_fake.h"
#include "message.h"
#include "version.h"

using kelmaro::Command;
using kelmaro::InstallHost;
using kelmaro::test::FakeHost;

namespace {

// Checks the install and removal step by giving handleCommandLine a scripted host and comparing
// the boxes, files and commands that host recorded. A true result means the program must end
// there, a false one that it goes on to run. Answers must be set before the call, one for each box
// expected, because the fake answers OK once its list is used up. The script, registry and desktop
// entry builders are also called directly, and the texts expected from them are compared exactly,
// so a changed space in the code needs the same change here.
const std::string kLocal = "C:\\Users\\Jean O'Brien\\AppData\\Local";
const std::string kDir = kLocal + "\\Programs\\KELMARO DUDOD";
const std::string kCopy = kDir + "\\KELMARO_SOUND.exe";
const std::string kIcon = kDir + "\\kelmaro.ico";
const std::string kKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KelmaroSound";
const std::string kDownloaded = "C:\\Users\\Jean O'Brien\\Downloads\\KELMARO_SOUND.exe";

const std::string kQuestion =
    "Bienvenue dans KELMARO DUDOD !\n\nVeux-tu l'installer sur cet ordinateur ?\n"
    "(raccourcis sur le Bureau et dans le menu Démarrer)\n\n"
    "Oui = installer\nNon = lancer sans installer\nAnnuler = quitter";
const std::string kInstalled =
    "KELMARO DUDOD est installé !\nUn raccourci a été placé sur ton Bureau.\n\nLe logiciel va s'ouvrir.";
const std::string kRemoved = "KELMARO DUDOD a été désinstallé.";

// The apostrophe of O'Brien is doubled because the paths stand inside single-quoted PowerShell
// strings. The same block comes twice, first for the Desktop and then for a folder in the start
// menu, and each creates its folder before saving the link. The ",0" after the icon path selects
// the first icon in that file.
const std::string kShortcutScript =
    "$w=New-Object -ComObject WScript.Shell; "
    "$d=[Environment]::GetFolderPath('Desktop'); New-Item -ItemType Directory -Force -Path $d | Out-Null; "
    "$s=$w.CreateShortcut((Join-Path $d 'KELMARO DUDOD.lnk')); "
    "$s.TargetPath='C:\\Users\\Jean O''Brien\\AppData\\Local\\Programs\\KELMARO DUDOD\\KELMARO_SOUND.exe'; "
    "$s.WorkingDirectory='C:\\Users\\Jean O''Brien\\AppData\\Local\\Programs\\KELMARO DUDOD'; "
    "$s.IconLocation='C:\\Users\\Jean O''Brien\\AppData\\Local\\Programs\\KELMARO DUDOD\\kelmaro.ico,0'; "
    "$s.Description='KELMARO DUDOD - Darod Urorad Oded'; $s.Save();"
    "$d=(Join-Path ([Environment]::GetFolderPath('Programs')) 'KELMARO DUDOD'); "
    "New-Item -ItemType Directory -Force -Path $d | Out-Null; "
    "$s=$w.CreateShortcut((Join-Path $d 'KELMARO DUDOD.lnk')); "
    "$s.TargetPath='C:\\Users\\Jean O''Brien\\AppData\\Local\\Programs\\KELMARO DUDOD\\KELMARO_SOUND.exe'; "
    "$s.WorkingDirectory='C:\\Users\\Jean O''Brien\\AppData\\Local\\Programs\\KELMARO DUDOD'; "
    "$s.IconLocation='C:\\Users\\Jean O''Brien\\AppData\\Local\\Programs\\KELMARO DUDOD\\kelmaro.ico,0'; "
    "$s.Description='KELMARO DUDOD - Darod Urorad Oded'; $s.Save();";

// SilentlyContinue lets the script pass over a shortcut the user has already deleted. The link is
// removed from both places first, then the start menu folder goes with whatever is left in it.
const std::string kRemoveScript =
    "foreach($d in @([Environment]::GetFolderPath('Desktop'), (Join-Path ([Environment]::GetFolderPath('Programs')) "
    "'KELMARO DUDOD'))){ Remove-Item -Force -ErrorAction SilentlyContinue (Join-Path $d 'KELMARO DUDOD.lnk') }; "
    "Remove-Item -Force -Recurse -ErrorAction SilentlyContinue (Join-Path ([Environment]::GetFolderPath('Programs')) "
    "'KELMARO DUDOD')";

// The whole script travels as one argument after -Command, so its spaces and quotes are not split
// here.
std::vector<std::string> psArgs(const std::string& script) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script};
}

// The value name has to stay at index 3, where the fake looks it up to fail a single value. The
// final /f makes reg overwrite an existing value without asking, which matters when installing
// again.
std::vector<std::string> regAdd(const std::string& name, const std::string& type, const std::string& data) {
  return {"add", kKey, "/v", name, "/t", type, "/d", data, "/f"};
}

// A program started from the download folder, so without a switch the install question is asked.
// The size belongs to the installed copy, not to the download: 10485760 bytes / 1024 gives the
// 10240 expected in EstimatedSize.
FakeHost windowsHost() {
  FakeHost h(InstallHost::Kind::Windows);
  h.local = kLocal;
  h.exe = kDownloaded;
  h.sizes[kCopy] = 10485760;
  return h;
}

}  // namespace

// Arguments are scanned in order and the first known switch wins: "--Portable --uninstall" just
// runs the program, while "--UNINSTALL --portable" asks about removal. Other arguments, such as
// x.mp3, are passed over.
TEST(InstallSwitches, FirstSwitchDecidesInAnyCase) {
  struct Case {
    std::vector<std::string> args;
    bool stop;
    bool removal;  // the removal confirmation was asked
    bool question;
  };
  const std::vector<Case> cases = {
      {{"--portable"}, false, false, false},
      {{"--PORTABLE"}, false, false, false},
      {{"--Portable", "--uninstall"}, false, false, false},
      {{"x.mp3", "--portable", "--desinstaller"}, false, false, false},
      {{"--uninstall"}, true, true, false},
      {{"--UNINSTALL", "--portable"}, true, true, false},
      {{"--DesInstaller"}, true, true, false},
      {{"-portable", "portable", "--portable=1"}, true, false, true},  // not switches: the question comes
      {{"--\xC4\xB0nstall"}, true, false, true},  // no switch, question (answered Cancel here)
      {{"--un\xC4\xB0nstall"}, true, true, false},  // capital dotted I lower-cases to i
  };
  for (const Case& c : cases) {
    FakeHost h = windowsHost();
    // Cancel declines both the install question and the removal, so no case goes on to act. The
    // second answer is a spare, since at most one box is expected.
    h.answers = {kelmaro::kIdCancel, kelmaro::kIdCancel};
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(kelmaro::handleCommandLine(c.args, h), c.stop);
    // Must stop the test on a mismatch, because boxes[0] is read just below.
    ASSERT_EQ(h.boxes.size(), (c.removal || c.question) ? 1u : 0u);
    if (c.removal) {
      // 0x24 is the Yes/No style (0x04) with the question icon (0x20).
      EXPECT_EQ(h.boxes[0].style, 0x24u);
    }
    if (c.question) {
      // 0x23 is Yes/No/Cancel (0x03) with the question icon (0x20). The third button is what lets
      // the user quit instead of running without installing.
      EXPECT_EQ(h.boxes[0].style, 0x23u);
      EXPECT_EQ(h.boxes[0].text, kQuestion);
    }
    EXPECT_TRUE(h.runs.empty());
    EXPECT_TRUE(h.made.empty());
  }
}

// The question is skipped when the program's folder is the install folder. Only the folder counts,
// so renamed.exe inside it is still recognised.
TEST(InstallQuestion, InstalledCopyIsRecognisedWhateverTheCase) {
  struct Case {
    std::string local;
    std::string exe;
    bool asked;
    std::map<std::string, std::string> links = {};
  };
  // The data folder reached through a junction: the program path comes resolved.
  const std::map<std::string, std::string> junction = {{kDir, "E:\\Profiles\\jean\\Local\\Programs\\KELMARO DUDOD"}};
  // Letter case (accented letters included), slash direction, a "." segment and a trailing
  // separator make no difference. A longer name ("KELMARO DUDOD 2"), a subfolder or another drive
  // does. With the junction, both the written path and the resolved one on E: are accepted;
  // without it, the E: path is a foreign folder and the question comes.
  const std::vector<Case> cases = {
      {kLocal, kCopy, false},
      {kLocal, "c:\\users\\jean o'brien\\appdata\\local\\programs\\kelmaro dudod\\KELMARO_SOUND.exe", false},
      {kLocal, "C:/Users/Jean O'Brien/AppData/Local/PROGRAMS/Kelmaro Dudod/renamed.exe", false},
      {kLocal + "\\", "C:\\Users\\Jean O'Brien\\AppData\\Local\\Programs\\.\\KELMARO DUDOD\\KELMARO_SOUND.exe",
       false},
      {"C:\\Users\\\xC3\x89lodie\\AppData\\Local", "C:\\USERS\\\xC3\xA9LODIE\\APPDATA\\LOCAL\\PROGRAMS\\KELMARO DUDOD\\k.exe",
       false},
      {kLocal, kDownloaded, true},
      {kLocal, kDir + " 2\\KELMARO_SOUND.exe", true},
      {kLocal, kDir + "\\sub\\KELMARO_SOUND.exe", true},
      {kLocal, "D:\\Users\\Jean O'Brien\\AppData\\Local\\Programs\\KELMARO DUDOD\\KELMARO_SOUND.exe", true},
      {kLocal, "E:\\Profiles\\jean\\Local\\Programs\\KELMARO DUDOD\\KELMARO_SOUND.exe", true},
      {kLocal, "E:\\Profiles\\jean\\Local\\Programs\\KELMARO DUDOD\\KELMARO_SOUND.exe", false, junction},
      {kLocal, "e:\\profiles\\JEAN\\local\\programs\\kelmaro dudod\\KELMARO_SOUND.exe", false, junction},
      {kLocal, kCopy, false, junction},
      {kLocal, kDownloaded, true, junction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    FakeHost h = windowsHost();
    h.local = c.local;
    h.exe = c.exe;
    h.links = c.links;
    // No makes the call return false just as a skipped question does, so the number of boxes is
    // what tells the two apart.
    h.answers = {kelmaro::kIdNo};
    EXPECT_FALSE(kelmaro::handleCommandLine({}, h));
    EXPECT_EQ(h.boxes.size(), c.asked ? 1u : 0u);
    EXPECT_TRUE(h.runs.empty());
  }
}

// The same comparison with forward slashes and a program name without .exe. No answer is scripted
// because no box may appear.
TEST(InstallQuestion, LinuxFolderIsComparedToo) {
  FakeHost h(InstallHost::Kind::Linux);
  h.local = "/home/dj/.local/share";
  h.exe = "/home/dj/.local/share/Programs/KELMARO DUDOD/KELMARO_SOUND";
  EXPECT_FALSE(kelmaro::handleCommandLine({}, h));
  EXPECT_TRUE(h.boxes.empty());
}

TEST(InstallQuestion, AnswersOtherThanYes) {
  struct Case {
    InstallHost::Kind kind;
    int answer;
    bool stop;
    bool stderrLine;
  };
  // On Windows only No carries on without installing; every other answer listed here, a box that
  // failed included, ends the program. Linux differs for kIdNoDialog: with no way to ask, the
  // program runs and leaves a line on standard error.
  const std::vector<Case> cases = {
      {InstallHost::Kind::Windows, kelmaro::kIdNo, false, false},
      {InstallHost::Kind::Windows, kelmaro::kIdCancel, true, false},
      {InstallHost::Kind::Windows, 0, true, false},  // the box could not be shown
      {InstallHost::Kind::Windows, kelmaro::kIdNoDialog, true, false},
      {InstallHost::Kind::Windows, kelmaro::kIdOk, true, false},
      {InstallHost::Kind::Linux, kelmaro::kIdNo, false, false},
      {InstallHost::Kind::Linux, kelmaro::kIdCancel, true, false},
      {InstallHost::Kind::Linux, kelmaro::kIdNoDialog, false, true},  // no dialog at all: run without installing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeHost h(c.kind);
    h.local = c.kind == InstallHost::Kind::Windows ? kLocal : "/home/dj/.local/share";
    h.exe = c.kind == InstallHost::Kind::Windows ? kDownloaded : "/home/dj/build/KELMARO_SOUND";
    h.answers = {c.answer};
    // "--verbose" is not a known switch, so it must not suppress the question.
    EXPECT_EQ(kelmaro::handleCommandLine({"--verbose"}, h), c.stop);
    EXPECT_EQ(h.boxes.size(), 1u);
    EXPECT_TRUE(h.made.empty());
    EXPECT_TRUE(h.runs.empty());
    if (c.stderrLine) {
      ASSERT_EQ(h.errors.size(), 1u);
      // The line has to say that nothing was installed and name the folder the program is running
      // from.
      EXPECT_NE(h.errors[0].find("sans installation"), std::string::npos);
      EXPECT_NE(h.errors[0].find("/home/dj/build"), std::string::npos);
    } else {
      EXPECT_TRUE(h.errors.empty());
    }
  }
}

// With no known path for the running program there is no question, and the program simply
// continues.
TEST(InstallQuestion, UnknownExecutablePathContinues) {
  FakeHost h = windowsHost();
  h.exe.reset();
  EXPECT_FALSE(kelmaro::handleCommandLine({}, h));
  EXPECT_TRUE(h.boxes.empty());
}

// Follows a full installation: folder, copy, icon, shortcuts, registry values, then the start of
// the new copy. It returns true because the copy takes over from this process.
TEST(InstallWindows, YesInstallsAndStartsTheCopy) {
  FakeHost h = windowsHost();
  // The first answer is for the question, the second closes the final message.
  h.answers = {kelmaro::kIdYes, kelmaro::kIdOk};
  EXPECT_TRUE(kelmaro::handleCommandLine({}, h));

  EXPECT_EQ(h.made, std::vector<std::string>{kDir});
  EXPECT_EQ(h.copies, (std::vector<std::pair<std::string, std::string>>{{kDownloaded, kCopy}}));
  ASSERT_EQ(h.written.size(), 1u);
  EXPECT_EQ(h.written[0].path, kIcon);
  EXPECT_EQ(h.written[0].bytes, kelmaro::iconFileBytes());

  // The shortcut script and the nine registry commands are waited for, since their results decide
  // whether the installation succeeded. The copy is started without waiting, or this process would
  // stay alive as long as the copy runs.
  const std::vector<FakeHost::Run> want = {
      {{"powershell", psArgs(kShortcutScript), ""}, true},
      {{"reg", regAdd("DisplayName", "REG_SZ", "KELMARO DUDOD"), ""}, true},
      {{"reg", regAdd("DisplayVersion", "REG_SZ", std::string(kelmaro::kVersion)), ""}, true},
      {{"reg", regAdd("Publisher", "REG_SZ", "KELMARO"), ""}, true},
      {{"reg", regAdd("DisplayIcon", "REG_SZ", kIcon), ""}, true},
      {{"reg", regAdd("InstallLocation", "REG_SZ", kDir), ""}, true},
      {{"reg", regAdd("UninstallString", "REG_SZ", "\"" + kCopy + "\" --desinstaller"), ""}, true},
      {{"reg", regAdd("NoModify", "REG_DWORD", "1"), ""}, true},
      {{"reg", regAdd("NoRepair", "REG_DWORD", "1"), ""}, true},
      {{"reg", regAdd("EstimatedSize", "REG_DWORD", "10240"), ""}, true},
      {{kCopy, {}, ""}, false},
  };
  EXPECT_EQ(h.runs, want);
  ASSERT_EQ(h.boxes.size(), 2u);
  EXPECT_EQ(h.boxes[1].text, kInstalled);
  // 0x40 is the information icon with a single OK button.
  EXPECT_EQ(h.boxes[1].style, 0x40u);
}

TEST(InstallWindows, FailuresAreReportedWithWhatRemains) {
  // The first texts are put into the fake as errors. The three numbers say how far the
  // installation got, counting attempts, so a failed copy still gives one copy.
  struct Case {
    std::string name;
    std::string failMake, failCopy, failWrite, failPowershell, failStart;
    std::string message;  // empty: success
    size_t made, copies, runs;
    std::map<std::string, std::string> failRegValue = {};  // value name -> error of its "reg add"
    std::string failReg = "";                               // every "reg" run fails with this
  };
  const std::string copyText =
      "copie impossible (KELMARO DUDOD est peut-être déjà ouvert ? Ferme-le et réessaie) : ";
  const std::string registryText = "L'installation a échoué :\ninscription dans la liste des programmes impossible ";
  // A complete installation makes 11 runs: 1 script, 9 registry values and 1 start. A failed
  // script stops after 1 run, and a refused registry value gives 10 because the start is left out.
  // When several values fail, the message names the first, Publisher before EstimatedSize. A
  // missing icon or a copy that will not start does not count as a failure: the success text is
  // still shown.
  const std::vector<Case> cases = {
      {"folder", "Accès refusé.", "", "", "", "", "L'installation a échoué :\nAccès refusé.", 1, 0, 0},
      {"copy", "", "Le processus ne peut pas accéder au fichier.", "", "", "",
       "L'installation a échoué :\n" + copyText + "Le processus ne peut pas accéder au fichier.", 1, 1, 0},
      {"powershell", "", "", "", "exit status 1", "",
       "L'installation a échoué :\ncréation des raccourcis impossible : exit status 1", 1, 1, 1},
      {"icon", "", "", "disque plein", "", "", "", 1, 1, 11},
      {"start", "", "", "", "", "introuvable", "", 1, 1, 11},
      // A refused value is told and the copy is not started, as for the shortcuts; the values after it
      // are still written.
      {"one registry value", "", "", "", "", "", registryText + "(DisplayVersion) : exit status 1", 1, 1, 10,
       {{"DisplayVersion", "exit status 1"}}},
      {"two registry values", "", "", "", "", "", registryText + "(Publisher) : Accès refusé.", 1, 1, 10,
       {{"Publisher", "Accès refusé."}, {"EstimatedSize", "exit status 1"}}},
      {"no reg program", "", "", "", "", "", registryText + "(DisplayName) : exec: \"reg\": introuvable", 1, 1, 10, {},
       "exec: \"reg\": introuvable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h = windowsHost();
    h.answers = {kelmaro::kIdYes, kelmaro::kIdOk};
    h.failMake = c.failMake;
    h.failCopy = c.failCopy;
    h.failWrite = c.failWrite;
    if (!c.failPowershell.empty()) h.failRun["powershell"] = c.failPowershell;
    if (!c.failStart.empty()) h.failRun[kCopy] = c.failStart;
    // Fails every registry value at once, unlike failRegValue, which picks them by name.
    if (!c.failReg.empty()) h.failRun["reg"] = c.failReg;
    h.failRegValue = c.failRegValue;
    EXPECT_TRUE(kelmaro::handleCommandLine({}, h));
    ASSERT_EQ(h.boxes.size(), 2u);
    EXPECT_EQ(h.boxes[1].text, c.message.empty() ? kInstalled : c.message);
    // 0x40 is the information icon, 0x10 the error icon.
    EXPECT_EQ(h.boxes[1].style, c.message.empty() ? 0x40u : 0x10u);
    EXPECT_EQ(h.made.size(), c.made);
    EXPECT_EQ(h.copies.size(), c.copies);
    EXPECT_EQ(h.runs.size(), c.runs);
  }
}

// The size is given in whole KiB, rounded down: 1023 bytes give 0 and 2047 give 1. When the size
// cannot be read, a fixed 20000 is written instead. The test reads the last command, so
// EstimatedSize has to stay at the end of the nine.
TEST(InstallWindows, EstimatedSize) {
  const std::vector<std::pair<std::optional<std::uint64_t>, std::string>> cases = {
      {10485760, "10240"}, {1023, "0"}, {2047, "1"}, {std::nullopt, "20000"}};
  for (const auto& [size, want] : cases) {
    const auto cmds = kelmaro::registryCommands(kDir, size);
    ASSERT_EQ(cmds.size(), 9u);
    EXPECT_EQ(cmds.back().args, regAdd("EstimatedSize", "REG_DWORD", want));
  }
}

TEST(InstallWindows, QuotingAndCommandLines) {
  // Each single quote is doubled, including those already in pairs: one becomes two, and two
  // become four. An empty text still yields a pair of quotes, so it remains an argument.
  EXPECT_EQ(kelmaro::psQuote("C:\\a b\\l'ami''s"), "'C:\\a b\\l''ami''''s'");
  EXPECT_EQ(kelmaro::psQuote(""), "''");
  EXPECT_EQ(kelmaro::shortcutScript(kCopy, kIcon), kShortcutScript);
  // The command line goes in rawArgs and args stays empty, because cmd reads quotes and "&" by its
  // own rules. The three pings, about a second apart, give this program time to end before rmdir
  // deletes the folder it runs from.
  const Command cmd = kelmaro::removalCommand(kDir);
  EXPECT_EQ(cmd.program, "cmd");
  EXPECT_TRUE(cmd.args.empty());
  EXPECT_EQ(cmd.rawArgs,
            "/c ping -n 3 127.0.0.1 >nul & rmdir /s /q \"C:\\Users\\Jean O'Brien\\AppData\\Local\\Programs\\KELMARO "
            "DUDOD\"");
}

TEST(UninstallWindows, ConfirmedRemoval) {
  FakeHost h = windowsHost();
  h.answers = {kelmaro::kIdYes, kelmaro::kIdOk};
  h.failRun["powershell"] = "exit status 1";  // failed steps still end in the final message
  h.failRun["reg"] = "exit status 1";
  EXPECT_TRUE(kelmaro::handleCommandLine({"--desinstaller"}, h));
  ASSERT_EQ(h.boxes.size(), 2u);
  // rfind with position 0 tests for a prefix; the next check requires further text after it
  // without fixing the wording.
  EXPECT_EQ(h.boxes[0].text.rfind("Désinstaller KELMARO DUDOD de cet ordinateur ?\n\n", 0), 0u);
  EXPECT_GT(h.boxes[0].text.size(), std::string("Désinstaller KELMARO DUDOD de cet ordinateur ?\n\n").size());
  EXPECT_EQ(h.boxes[0].style, 0x24u);
  EXPECT_EQ(h.boxes[1].text, kRemoved);
  EXPECT_EQ(h.boxes[1].style, 0x40u);
  // The delayed folder removal is not waited for: it can only succeed after this process has
  // ended, so waiting would defeat it.
  const std::vector<FakeHost::Run> want = {
      {{"powershell", psArgs(kRemoveScript), ""}, true},
      {{"reg", {"delete", kKey, "/f"}, ""}, true},
      {{"cmd", {}, "/c ping -n 3 127.0.0.1 >nul & rmdir /s /q \"" + kDir + "\""}, false},
  };
  EXPECT_EQ(h.runs, want);
  // On Windows the files go through the script and the cmd line, not through the host's own
  // removal calls.
  EXPECT_TRUE(h.removed.empty());
  // The folder can only go once this program has ended: its removal starts after the last message.
  EXPECT_EQ(h.events, (std::vector<std::string>{"box " + h.boxes[0].text, "run powershell", "run reg",
                                                "box " + kRemoved, "run cmd"}));
}

// A removal request ends the program even when it is declined; it never falls through to a normal
// start. A box that could not be shown counts as a refusal.
TEST(UninstallWindows, AnythingButYesDoesNothing) {
  for (int answer : {kelmaro::kIdNo, kelmaro::kIdCancel, 0, kelmaro::kIdNoDialog}) {
    FakeHost h = windowsHost();
    h.answers = {answer};
    EXPECT_TRUE(kelmaro::handleCommandLine({"--uninstall"}, h));
    EXPECT_EQ(h.boxes.size(), 1u);
    EXPECT_TRUE(h.runs.empty());
  }
}

// Linux has no registry or script step: two desktop entries take their place, one on the Desktop
// and one in the applications folder. The Desktop path comes from the host, here the French
// "Bureau".
TEST(InstallLinux, YesWritesCopyIconAndTwoEntries) {
  FakeHost h(InstallHost::Kind::Linux);
  h.local = "/home/dj/.local/share";
  h.desktop = "/home/dj/Bureau";
  h.exe = "/home/dj/Téléchargements/KELMARO_SOUND";
  h.answers = {kelmaro::kIdYes, kelmaro::kIdOk};
  EXPECT_TRUE(kelmaro::handleCommandLine({}, h));
  const std::string dir = "/home/dj/.local/share/Programs/KELMARO DUDOD";
  EXPECT_EQ(h.copies, (std::vector<std::pair<std::string, std::string>>{{*h.exe, dir + "/KELMARO_SOUND"}}));
  std::vector<std::string> paths;
  for (const auto& w : h.written) paths.push_back(w.path);
  EXPECT_EQ(paths, (std::vector<std::string>{dir + "/kelmaro.ico", "/home/dj/Bureau/kelmaro-dudod.desktop",
                                             "/home/dj/.local/share/applications/kelmaro-dudod.desktop"}));
  EXPECT_EQ(h.written[1].bytes, kelmaro::desktopEntry(dir + "/KELMARO_SOUND", dir + "/kelmaro.ico"));
  EXPECT_TRUE(h.written[1].executable);
  // The start of the copy is the only process run, and it is not waited for.
  EXPECT_EQ(h.runs, (std::vector<FakeHost::Run>{{{dir + "/KELMARO_SOUND", {}, ""}, false}}));
  EXPECT_EQ(h.boxes.back().text, kInstalled);
}

TEST(InstallLinux, DesktopEntryEscapesThePaths) {
  const std::string entry =
      kelmaro::desktopEntry("/home/l'ami $HOME/100% \"x\"\\y/KELMARO_SOUND", "/home/l'ami $HOME/k.ico");
  // Exec is escaped twice, once for its quoted argument and once for the entry file's string
  // rules. A dollar sign or double quote therefore ends up behind two backslashes, and one
  // backslash becomes four. A percent sign is doubled because a single one starts a field code.
  EXPECT_NE(entry.find("\nExec=\"/home/l'ami \\\\$HOME/100%% \\\\\"x\\\\\"\\\\\\\\y/KELMARO_SOUND\"\n"),
            std::string::npos)
      << entry;
  // Path is the program's folder and a plain string, so only the backslash is doubled; percent and
  // double quote stay as they are.
  EXPECT_NE(entry.find("\nPath=/home/l'ami $HOME/100% \"x\"\\\\y\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=/home/l'ami $HOME/k.ico\n"), std::string::npos) << entry;
  EXPECT_EQ(entry.rfind("[Desktop Entry]\nType=Application\n", 0), 0u);
}

TEST(UninstallLinux, RemovesEntriesAndFolderOnly) {
  FakeHost h(InstallHost::Kind::Linux);
  h.local = "/home/dj/.local/share";
  h.desktop = "/home/dj/Desktop";
  h.answers = {kelmaro::kIdYes, kelmaro::kIdOk};
  EXPECT_TRUE(kelmaro::handleCommandLine({"--uninstall"}, h));
  // The entries go first and the folder last. It is removed directly as a tree, with no delayed
  // command, since Linux allows a running program's file to be deleted.
  EXPECT_EQ(h.removed, (std::vector<std::string>{"/home/dj/Desktop/kelmaro-dudod.desktop",
                                                 "/home/dj/.local/share/applications/kelmaro-dudod.desktop",
                                                 "tree:/home/dj/.local/share/Programs/KELMARO DUDOD"}));
  EXPECT_TRUE(h.runs.empty());
  EXPECT_EQ(h.boxes.back().text, kRemoved);
}

// Without a dialog the removal cannot be confirmed, so nothing is deleted, one line goes to
// standard error and the program ends. The install question differs here: without a dialog it lets
// the program run.
TEST(UninstallLinux, NoDialogRemovesNothing) {
  FakeHost h(InstallHost::Kind::Linux);
  h.local = "/home/dj/.local/share";
  h.answers = {kelmaro::kIdNoDialog};
  EXPECT_TRUE(kelmaro::handleCommandLine({"--uninstall"}, h));
  EXPECT_TRUE(h.removed.empty());
  EXPECT_EQ(h.errors.size(), 1u);
}
