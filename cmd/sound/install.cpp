#include "install.h"

#include <cstdint>
#include <cstdio>

#include "embed.h"
#include "message.h"
#include "platform.h"
#include "version.h"

namespace kelmaro {
namespace {

using Kind = InstallHost::Kind;

constexpr unsigned kStyleError = kMbIconError;
constexpr unsigned kStyleQuestion3 = kMbYesNoCancel | kMbIconQuestion;
constexpr unsigned kStyleQuestion2 = kMbYesNo | kMbIconQuestion;
constexpr unsigned kStyleInfo = kMbIconInfo;

// Where a "reg add" names its value: "add", the key, "/v", the name.
constexpr std::size_t kRegValueName = 3;
// HKCU belongs to the current user, so writing here needs no administrator rights. install and
// uninstall must use the same key.
const char kUninstallKey[] = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KelmaroSound";
const char kProgramFile[] = "KELMARO_SOUND";  // ".exe" added on Windows
// This is a file name on disk: after a change, uninstall would no longer find entries written
// under the old name.
const char kEntryName[] = "kelmaro-dudod.desktop";
const char kDescription[] = KELMARO_PRODUCT_NAME " - Darod Urorad Oded";

const char kInstalled[] =
    KELMARO_PRODUCT_NAME " est installé !\nUn raccourci a été placé sur ton Bureau.\n\nLe logiciel va s'ouvrir.";
const char kInstallFailed[] = "L'installation a échoué :\n";
const char kCopyFailed[] =
    "copie impossible (" KELMARO_PRODUCT_NAME " est peut-être déjà ouvert ? Ferme-le et réessaie) : ";
const char kShortcutsFailed[] = "création des raccourcis impossible : ";
const char kRegistryFailed[] = "inscription dans la liste des programmes impossible (";
const char kConfirmRemoval[] =
    "Désinstaller " KELMARO_PRODUCT_NAME " de cet ordinateur ?\n\n"
    "Tes réglages et ta bibliothèque sont gardés : tu les retrouveras si tu le réinstalles plus tard.";
const char kRemoved[] = KELMARO_PRODUCT_NAME " a été désinstallé.";
const char kNotInstalledLine[] =
    KELMARO_PRODUCT_NAME " : aucune boîte de dialogue possible, lancement sans installation depuis ";
const char kNoConfirmLine[] =
    KELMARO_PRODUCT_NAME " : aucune boîte de dialogue possible pour confirmer, rien n'a été désinstallé";

// The install folder, the start-menu folder and the shortcuts are named after the product.
const std::string kFolderName(kProductName);
// These strings are built at run time in order of definition, so kFolderName must stay above those
// that use it.
const std::string kShortcutName = kFolderName + ".lnk";
// The two shortcut folders as PowerShell expressions, the desktop's first.
const std::string kDesktopPs = "[Environment]::GetFolderPath('Desktop')";
const std::string kMenuPs = "(Join-Path ([Environment]::GetFolderPath('Programs')) " + psQuote(kFolderName) + ")";

// The first-run question; only the name of the menu that gets a shortcut differs by system.
std::string installQuestion(Kind kind) {
  const char* menu = kind == Kind::Windows ? "le menu Démarrer" : "le menu des applications";
  return std::string("Bienvenue dans " KELMARO_PRODUCT_NAME " !\n\nVeux-tu l'installer sur cet ordinateur ?\n"
                     "(raccourcis sur le Bureau et dans ") +
         menu + ")\n\nOui = installer\nNon = lancer sans installer\nAnnuler = quitter";
}

// Deletes the link from both folders, then the menu folder itself, which belongs to this product
// alone; the desktop folder has to stay. Items already missing are passed over silently.
std::string removeShortcutsScript() {
  return "foreach($d in @(" + kDesktopPs + ", " + kMenuPs + ")){ Remove-Item -Force -ErrorAction SilentlyContinue (Join-Path $d " +
         psQuote(kShortcutName) + ") }; Remove-Item -Force -Recurse -ErrorAction SilentlyContinue " + kMenuPs;
}

char separator(Kind kind) { return kind == Kind::Windows ? '\\' : '/'; }

// On Linux a backslash is an ordinary file name character, so it separates only on Windows.
bool isSeparator(char c, Kind kind) { return c == '/' || (kind == Kind::Windows && c == '\\'); }

// An empty dir gives the bare name, because a leading separator would turn it into a path from the
// root.
std::string join(const std::string& dir, const std::string& name, Kind kind) {
  if (dir.empty()) return name;
  if (isSeparator(dir.back(), kind)) return dir + name;
  return dir + separator(kind) + name;
}

// Cuts the last component and then the whole run of separators before it: "/a//b" gives "/a", "/x"
// gives "/", and a bare "x" gives ".".
std::string parentOf(const std::string& path, Kind kind) {
  size_t i = path.size();
  while (i > 0 && !isSeparator(path[i - 1], kind)) --i;
  if (i == 0) return ".";
  size_t end = i - 1;
  while (end > 0 && isSeparator(path[end - 1], kind)) --end;
  if (end == 0) return path.substr(0, 1);
  // "C:\x" must give "C:\", since "C:" alone means the current folder of that drive.
  if (kind == Kind::Windows && end == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, end);
}

std::string programName(Kind kind) { return kind == Kind::Windows ? kProgramFile + std::string(".exe") : kProgramFile; }

// The folder path reduced to its components, so "C:/A//b\" and "c:\a\B" compare equal once folded.
std::vector<std::string> components(const std::string& path, Kind kind, std::string& root) {
  std::vector<std::string> parts;
  size_t i = 0;
  root.clear();
  // The drive is kept in root, out of reach of "..". "C:a" gives root "C:" and "C:\a" gives "C:/",
  // so a drive-relative path never equals an absolute one.
  if (kind == Kind::Windows && path.size() >= 2 && path[1] == ':') {
    root = path.substr(0, 2);
    i = 2;
  }
  if (i < path.size() && isSeparator(path[i], kind)) root += '/';
  std::string cur;
  // i runs one step past the last character so that the final component is stored even without a
  // trailing separator.
  for (; i <= path.size(); ++i) {
    if (i == path.size() || isSeparator(path[i], kind)) {
      // ".." cancels the component before it. With none left it is dropped under a root but kept
      // in a relative path: "/../a" gives a, while "../a" gives .. and a.
      if (cur == "..") {
        if (!parts.empty() && parts.back() != "..") parts.pop_back();
        else if (root.empty()) parts.push_back(cur);
      } else if (!cur.empty() && cur != ".") {
        parts.push_back(cur);
      }
      cur.clear();
    } else {
      cur += path[i];
    }
  }
  return parts;
}

// Simple case folding of UTF-8 text for the scripts that appear in folder names (Latin, Greek, Cyrillic).
std::u32string fold(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    // A sequence cut short by the end of the text is taken as a single byte, which keeps the reads
    // below inside s.
    if (extra > 0 && i + extra < s.size()) {
      // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three following
      // bytes. For example C3 89 gives (3 << 6) | 9 = 0xC9, which folds to 0xE9.
      cp = c & (0x3F >> extra);
      for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    } else {
      extra = 0;
    }
    i += 1 + extra;
    // Some ranges pair upper and lower case as neighbours. Where capitals are even, setting the
    // low bit folds them (0x100 to 0x101); where they are odd, adding that bit does (0x139 to
    // 0x13A). 0xD7 is the multiplication sign and has no lower case. The 0x130 test must precede
    // the range that contains it.
    if (cp >= 'A' && cp <= 'Z') cp += 0x20;
    else if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) cp += 0x20;
    else if (cp == 0x130) cp = 'i';
    else if ((cp >= 0x100 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177)) cp |= 1;
    else if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) cp += (cp & 1);
    else if (cp == 0x178) cp = 0xFF;
    else if (cp == 0x212A) cp = 'k';
    else if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) cp += 0x20;
    else if (cp >= 0x410 && cp <= 0x42F) cp += 0x20;
    else if (cp >= 0x400 && cp <= 0x40F) cp += 0x50;
    out += cp;
  }
  return out;
}

// Lower case as the switches are compared; the two non-ASCII letters that fold into ASCII count too.
std::string switchForm(const std::string& arg) {
  std::string out;
  // No known switch contains '?', so an argument with any other non-ASCII letter cannot match one.
  for (char32_t cp : fold(arg)) out += cp < 0x80 ? static_cast<char>(cp) : '?';
  return out;
}

// Value escaping of desktop entries: backslash escapes for string values.
std::string entryString(const std::string& v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// One Exec argument: double-quoted with its reserved characters escaped, then escaped as a string value.
std::string entryExecArg(const std::string& v) {
  std::string quoted = "\"";
  for (char c : v) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A lone % starts a field code in Exec, so a literal one is doubled.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The second pass doubles the backslashes added above: $ becomes \$ and then \\$ in the file,
  // and a backslash of the path ends up as four.
  return entryString(quoted);
}

struct Shortcuts {
  std::string desktop;
  std::string menu;
};

// Used for both writing and removing, so the two always agree on the paths.
Shortcuts linuxEntries(InstallHost& host) {
  return {join(host.desktopDir(), kEntryName, Kind::Linux),
          join(join(host.localDataDir(), "applications", Kind::Linux), kEntryName, Kind::Linux)};
}

// Stops at the first failure; a desktop entry already written stays when the menu entry fails.
Failure writeLinuxEntries(InstallHost& host, const std::string& copy, const std::string& icon) {
  const std::string text = desktopEntry(copy, icon);
  const Shortcuts s = linuxEntries(host);
  for (const std::string& path : {s.desktop, s.menu}) {
    if (Failure f = host.makeDirs(parentOf(path, Kind::Linux))) return f;
    // The entry is marked executable because some desktops refuse to launch one from the desktop
    // otherwise.
    if (Failure f = host.writeFile(path, text, true)) return f;
  }
  return std::nullopt;
}

// Shows a message; where no dialog exists the text goes to standard error instead.
void tell(InstallHost& host, const std::string& text, unsigned style) {
  if (host.msgBox(text, style) == kIdNoDialog && host.kind() == Kind::Linux) {
    // printError takes a single line, so the line breaks of the message become spaces.
    std::string line = text;
    for (char& c : line)
      if (c == '\n') c = ' ';
    host.printError(line);
  }
}

}  // namespace

// Single quotes keep PowerShell from expanding $ and backticks in a path. An apostrophe inside is
// doubled: l'ami becomes 'l''ami'.
std::string psQuote(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string shortcutScript(const std::string& programCopy, const std::string& iconFile) {
  auto block = [&](const std::string& folder) {
    // New-Item with -Force creates the menu folder on a first install and accepts one that already
    // exists. kDescription is placed between quotes without psQuote, so it must not contain an
    // apostrophe. The ",0" picks the first icon in the file.
    return "$d=" + folder +
           "; New-Item -ItemType Directory -Force -Path $d | Out-Null; "
           "$s=$w.CreateShortcut((Join-Path $d " + psQuote(kShortcutName) + ")); $s.TargetPath=" +
           psQuote(programCopy) + "; $s.WorkingDirectory=" + psQuote(parentOf(programCopy, Kind::Windows)) +
           "; $s.IconLocation=" + psQuote(iconFile + ",0") + "; $s.Description='" + kDescription +
           "'; $s.Save();";
  };
  return "$w=New-Object -ComObject WScript.Shell; " + block(kDesktopPs) + block(kMenuPs);
}

// The whole script travels as one argument. The process is hidden, so -NonInteractive matters: a
// prompt fails instead of waiting for an answer nobody can give.
Command powershellCommand(const std::string& script) {
  return {"powershell", {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script}, ""};
}

std::vector<Command> registryCommands(const std::string& dir, std::optional<std::uint64_t> copySize) {
  const std::string copy = join(dir, programName(Kind::Windows), Kind::Windows);
  // EstimatedSize is counted in KiB: a copy of 5242880 bytes gives 5120. A size that could not be
  // read gives the fixed 20000.
  const std::string size = copySize ? std::to_string(*copySize / 1024) : "20000";
  // The switch in UninstallString must remain one that handleCommandLine accepts. The path before
  // it is quoted because it may contain spaces.
  const std::vector<std::vector<std::string>> values = {
      {"DisplayName", "REG_SZ", std::string(kProductName)},
      {"DisplayVersion", "REG_SZ", std::string(kVersion)},
      {"Publisher", "REG_SZ", "KELMARO"},
      {"DisplayIcon", "REG_SZ", join(dir, kIconFile, Kind::Windows)},
      {"InstallLocation", "REG_SZ", dir},
      {"UninstallString", "REG_SZ", "\"" + copy + "\" --desinstaller"},
      {"NoModify", "REG_DWORD", "1"},
      {"NoRepair", "REG_DWORD", "1"},
      {"EstimatedSize", "REG_DWORD", size},
  };
  std::vector<Command> out;
  // /f overwrites an existing value without asking, so installing again refreshes the entry.
  for (const auto& v : values)
    out.push_back({"reg", {"add", kUninstallKey, "/v", v[0], "/t", v[1], "/d", v[2], "/f"}, ""});
  return out;
}

// ping serves as a delay: three echoes about a second apart leave this process some two seconds to
// end and release its program file. The single & runs rmdir whatever ping returns.
Command removalCommand(const std::string& dir) {
  return {"cmd", {}, "/c ping -n 3 127.0.0.1 >nul & rmdir /s /q \"" + dir + "\""};
}

// Exec is parsed as a command line and needs entryExecArg; Path and Icon are plain strings, in
// which quotes would become part of the value.
std::string desktopEntry(const std::string& programCopy, const std::string& iconFile) {
  return std::string("[Desktop Entry]\n") +
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" KELMARO_PRODUCT_NAME "\n"
         "GenericName=Console DJ\n"
         "Comment=" + kDescription + "\n" +
         "Exec=" + entryExecArg(programCopy) + "\n" +
         "Path=" + entryString(parentOf(programCopy, Kind::Linux)) + "\n" +
         "Icon=" + entryString(iconFile) + "\n" +
         "Terminal=false\n"
         "Categories=AudioVideo;Audio;Mixer;\n";
}

// Compares text only and never looks at the disk, so links must be resolved by the caller. Case is
// ignored for both kinds.
bool sameFolder(const std::string& a, const std::string& b, Kind kind) {
  std::string rootA, rootB;
  const auto pa = components(a, kind, rootA);
  const auto pb = components(b, kind, rootB);
  if (fold(rootA) != fold(rootB) || pa.size() != pb.size()) return false;
  for (size_t i = 0; i < pa.size(); ++i)
    if (fold(pa[i]) != fold(pb[i])) return false;
  return true;
}

// If this location changes, handleCommandLine no longer recognises copies installed earlier and
// uninstall no longer reaches them.
std::string installDir(InstallHost& host) {
  const Kind k = host.kind();
  return join(join(host.localDataDir(), "Programs", k), kFolderName, k);
}

Failure install(InstallHost& host, const std::string& exePath) {
  const Kind k = host.kind();
  const std::string dir = installDir(host);
  const std::string copy = join(dir, programName(k), k);
  const std::string icon = join(dir, kIconFile, k);

  if (Failure f = host.makeDirs(dir)) return f;
  if (Failure f = host.copyFile(exePath, copy)) return kCopyFailed + *f;
  host.writeFile(icon, iconFileBytes(), false);  // a missing icon only leaves the shortcuts without a picture

  if (k == Kind::Linux) {
    if (Failure f = writeLinuxEntries(host, copy, icon)) return kShortcutsFailed + *f;
    return std::nullopt;
  }
  if (Failure f = host.run(powershellCommand(shortcutScript(copy, icon)), true)) return kShortcutsFailed + *f;
  // Every value is written even after a failed one, so the entry holds all it can; the first
  // failure is told.
  Failure first;
  for (const Command& c : registryCommands(dir, host.fileSize(copy))) {
    Failure f = host.run(c, true);
    if (f && !first) first = kRegistryFailed + c.args[kRegValueName] + ") : " + *f;
  }
  return first;
}

void uninstall(InstallHost& host) {
  const Kind k = host.kind();
  const int answer = host.msgBox(kConfirmRemoval, kStyleQuestion2);
  // Any answer but Yes, a missing dialog included, leaves everything in place.
  if (answer != kIdYes) {
    if (answer == kIdNoDialog && k == Kind::Linux) host.printError(kNoConfirmLine);
    return;
  }
  const std::string dir = installDir(host);
  if (k == Kind::Linux) {
    const Shortcuts s = linuxEntries(host);
    // Results are ignored so that a shortcut the user has already deleted does not stop the rest
    // of the removal.
    host.removeFile(s.desktop);
    host.removeFile(s.menu);
    host.removeTree(dir);  // a running program file may be unlinked here, so no delay is needed
  } else {
    // Both commands are waited for, so they have ended before the closing message appears.
    host.run(powershellCommand(removeShortcutsScript()), true);
    host.run({"reg", {"delete", kUninstallKey, "/f"}, ""}, true);
  }
  tell(host, kRemoved, kStyleInfo);
  // The folder holds this running program file, which Windows will not delete: the delayed removal
  // starts only once the last message is closed, just before the process ends.
  if (k == Kind::Windows) host.run(removalCommand(dir), false);
}

bool handleCommandLine(const std::vector<std::string>& args, InstallHost& host) {
  // The first known switch decides: "--portable --uninstall" goes on without removing anything.
  // Unknown arguments are skipped.
  for (const std::string& arg : args) {
    const std::string s = switchForm(arg);
    if (s == "--portable") return false;
    if (s == "--desinstaller" || s == "--uninstall") {
      uninstall(host);
      return true;
    }
  }
  const Kind k = host.kind();
  const std::optional<std::string> exe = host.executablePath();
  // Without its own path the program has nothing to copy, so the question is skipped.
  if (!exe) return false;
  const std::string folder = parentOf(*exe, k);
  const std::string dir = installDir(host);
  if (sameFolder(folder, dir, k)) return false;
  // The program's folder has its links resolved: an install folder reached through a link
  // (a linked home or data folder) must still be recognised as this copy's own.
  if (const std::optional<std::string> real = host.resolveLinks(dir); real && sameFolder(folder, *real, k)) return false;

  const int answer = host.msgBox(installQuestion(k), kStyleQuestion3);
  // On Linux a missing dialog counts as "run without installing", so a machine without a display
  // can still serve.
  if (answer == kIdNoDialog && k == Kind::Linux) {
    host.printError(kNotInstalledLine + folder);
    return false;
  }
  if (answer == kIdNo) return false;
  // Cancel ends the process, as the question promises.
  if (answer != kIdYes) return true;

  if (Failure f = install(host, *exe)) {
    tell(host, kInstallFailed + *f, kStyleError);
    return true;
  }
  tell(host, kInstalled, kStyleInfo);
  // The installed copy takes over while this process ends. It finds itself in the install folder
  // and therefore does not ask again.
  host.run({join(dir, programName(k), k), {}, ""}, false);  // a failed start is not reported
  return true;
}

bool handleCommandLine(const std::vector<std::string>& args) { return handleCommandLine(args, systemHost()); }

namespace {

// The running system, through the platform layer.
class SystemHost final : public InstallHost {
 public:
  Kind kind() const override { return platform::kWindows ? Kind::Windows : Kind::Linux; }
  int msgBox(const std::string& text, unsigned style) override {
    if (!platform::canShowMessageBox()) return kIdNoDialog;
    return kelmaro::msgBox(text, style);
  }
  void printError(const std::string& line) override { std::fprintf(stderr, "%s\n", line.c_str()); }
  std::optional<std::string> executablePath() override {
    std::string p = platform::executablePath();
    if (p.empty()) return std::nullopt;
    return p;
  }
  std::optional<std::string> resolveLinks(const std::string& path) override {
    std::string p = platform::resolvePath(path);
    if (p.empty()) return std::nullopt;
    return p;
  }
  std::string localDataDir() override { return platform::localDataDir(); }
  std::string desktopDir() override { return platform::desktopDir(); }
  Failure makeDirs(const std::string& path) override { return platform::makeDirs(path); }
  Failure copyFile(const std::string& from, const std::string& to) override { return platform::copyFile(from, to); }
  Failure writeFile(const std::string& path, const std::string& bytes, bool executable) override {
    return platform::writeFile(path, bytes, executable);
  }
  std::optional<std::uint64_t> fileSize(const std::string& path) override {
    const std::int64_t n = platform::fileSize(path);
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
  }
  Failure removeFile(const std::string& path) override { return platform::removeFile(path); }
  Failure removeTree(const std::string& path) override { return platform::removeTree(path); }
  Failure run(const Command& cmd, bool wait) override {
    platform::Process p;
    if (Failure f = cmd.rawArgs.empty() ? platform::startProcess(cmd.program, cmd.args, true, p)
                                        : platform::startProcessRaw(cmd.program, cmd.rawArgs, true, p))
      return f;
    if (wait) return platform::awaitSuccess(p);
    platform::releaseProcess(p);
    return std::nullopt;
  }
};

}  // namespace

// Built on the first call and shared by later ones.
InstallHost& systemHost() {
  static SystemHost host;
  return host;
}

// The embedded bytes are copied once into a string, the type writeFile takes; without an embedded
// icon it is empty.
const std::string& iconFileBytes() {
  static const std::string bytes(kelmaroIco());
  return bytes;
}

}  // namespace kelmaro
