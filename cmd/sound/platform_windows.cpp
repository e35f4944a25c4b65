// Windows side of the platform seam.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <filesystem>
#include <mutex>

#include "cmdline.h"
#include "msgbox.h"
#include "platform.h"

namespace kelmaro::platform {
namespace {

// messageBox hands the style to the system and its answer back without translation, so the
// program's own constants must equal those of the Windows headers. A mismatch stops the build.
static_assert(kMbOk == MB_OK && kMbYesNoCancel == MB_YESNOCANCEL && kMbYesNo == MB_YESNO && kMbButtonsMask == MB_TYPEMASK);
static_assert(kMbIconError == MB_ICONERROR && kMbIconQuestion == MB_ICONQUESTION && kMbIconWarning == MB_ICONWARNING &&
              kMbIconInfo == MB_ICONINFORMATION && kMbIconMask == MB_ICONMASK && kMbSetForeground == MB_SETFOREGROUND);
static_assert(kIdOk == IDOK && kIdCancel == IDCANCEL && kIdYes == IDYES && kIdNo == IDNO);

// UTF-8 to UTF-16; false for invalid input or an embedded NUL.
bool widen(const std::string& s, std::wstring& out) {
  out.clear();
  if (s.find('\0') != std::string::npos) return false;
  // Handled apart because MultiByteToWideChar treats a length of 0 as an error, while an empty
  // text is valid here.
  if (s.empty()) return true;
  // The first call only counts the UTF-16 units and the second fills the buffer. The length is
  // passed explicitly, so no terminating zero is counted: "é" is 2 bytes in and 1 unit out.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return false;
  out.resize(static_cast<std::size_t>(n));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), out.data(), n);
  return true;
}

// Text that widen rejects comes out empty, with no sign of the failure. Callers that must tell the
// two apart use widen itself, as messageBox and resolvePath do.
std::wstring wide(const std::string& s) {
  std::wstring w;
  widen(s, w);
  return w;
}

// A negative len means s ends with a zero, which the system then counts and writes too: "abc"
// gives n = 4, and the last byte is dropped. With an explicit len nothing is added or dropped.
std::string narrow(const wchar_t* s, int len = -1) {
  if (!s) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, len, out.data(), n, nullptr, nullptr);
  if (len < 0) out.pop_back();  // the terminating zero
  return out;
}

// Call it straight after the failed system call, since later calls, CloseHandle among them, may
// overwrite the thread's last error.
std::string lastError(const std::string& what) { return what + ": " + errorText(static_cast<int>(GetLastError())); }

std::string folder(int csidl) {
  wchar_t buf[MAX_PATH];
  if (SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buf) != S_OK) return {};
  return narrow(buf);
}

Failure start(const std::string& program, std::wstring line, bool hidden, Process& out) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  DWORD flags = 0;
  if (hidden) {
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    flags = CREATE_NO_WINDOW;
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi))
    return lastError("exec: \"" + program + "\"");
  CloseHandle(pi.hThread);
  out.handle = reinterpret_cast<std::intptr_t>(pi.hProcess);
  return {};
}

using MessageBoxWFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);

// Writes to a standard stream when one is attached (a GUI program may have none).
void writeHandle(DWORD which, const std::string& text) {
  HANDLE h = GetStdHandle(which);
  // Null means no stream is attached and INVALID_HANDLE_VALUE that the query failed; the text is
  // dropped in both cases.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD done = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
}

}  // namespace

void init() {}

std::vector<std::string> arguments(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  // The argv of main is in the system code page, so the command line is read again as UTF-16 to
  // give UTF-8. The result is one memory block, freed with a single LocalFree.
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!argv) return out;
  for (int i = 1; i < n; ++i) out.push_back(narrow(argv[i]));
  LocalFree(argv);
  return out;
}

int messageBox(const std::string& text, const std::string& caption, unsigned style) {
  // user32 is loaded only when a message is actually shown.
  static MessageBoxWFn fn = nullptr;
  // Concurrent first calls wait until fn is set. The library is never unloaded, so the pointer
  // stays valid.
  static std::once_flag once;
  std::call_once(once, [] {
    if (HMODULE user32 = LoadLibraryW(L"user32.dll"))
      fn = reinterpret_cast<MessageBoxWFn>(reinterpret_cast<void*>(GetProcAddress(user32, "MessageBoxW")));
  });
  int answer = 0;
  if (fn) {
    std::wstring t, c;
    bool tOk = widen(text, t), cOk = widen(caption, c);
    // Text that is not valid UTF-8 is passed as null, so the box still appears, without its text
    // or with the system's default title.
    answer = fn(nullptr, tOk ? t.c_str() : nullptr, cOk ? c.c_str() : nullptr, style);
  }
  // MessageBoxW answers 0 when it cannot show the box; Wine without a display answers -1.
  if (answer > 0) return answer;
  writeHandle(STD_ERROR_HANDLE, noDialogLine(text, caption));
  return kIdNoDialog;
}

bool canShowMessageBox() { return true; }

void writeStdout(const std::string& text) { writeHandle(STD_OUTPUT_HANDLE, text); }

std::string getEnv(const std::string& name) {
  std::wstring w = wide(name);
  // The size query counts the terminating zero and the second call does not: for the value "abc" n
  // is 4, then 3. Unset gives 0 at once.
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(w.c_str(), v.data(), n);
  return narrow(v.c_str(), static_cast<int>(n));
}

bool hasDisplay() { return true; }

bool browserNeedsNoSandbox() { return false; }

Failure startProcess(const std::string& program, const std::vector<std::string>& args, bool hidden, Process& out) {
  return start(program, wide(windowsCommandLine(program, args)), hidden, out);
}

Failure startProcessRaw(const std::string& program, const std::string& argsText, bool hidden, Process& out) {
  return start(program, wide(windowsCommandLine(program, {}) + " " + argsText), hidden, out);
}

int waitProcess(Process& p) {
  if (!p.valid()) return -1;
  HANDLE h = reinterpret_cast<HANDLE>(p.handle);
  WaitForSingleObject(h, INFINITE);
  DWORD code = 0;
  // The code is an unsigned 32-bit number, so 0xFFFFFFFF arrives as -1, the same value as a failed
  // query.
  int result = GetExitCodeProcess(h, &code) ? static_cast<int>(code) : -1;
  CloseHandle(h);
  p.handle = 0;
  return result;
}

void releaseProcess(Process& p) {
  // Closing the handle does not end the process, and Windows needs no parent to reap it, so no
  // waiting thread is used.
  if (p.valid()) CloseHandle(reinterpret_cast<HANDLE>(p.handle));
  p.handle = 0;
}

std::string localDataDir() {
  std::string v = getEnv("LOCALAPPDATA");
  // The environment variable wins over the system's own answer, which is asked for only when the
  // variable is unset or empty.
  return v.empty() ? folder(CSIDL_LOCAL_APPDATA) : v;
}

std::string desktopDir() { return folder(CSIDL_DESKTOPDIRECTORY); }

// The path the system reaches through links and junctions; empty when it cannot be opened.
static std::wstring finalPath(const std::wstring& path) {
  // Access 0 is enough to ask for the name, and full sharing avoids clashes with programs that
  // have the file open. Folders can only be opened with FILE_FLAG_BACKUP_SEMANTICS.
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::wstring final(32768, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  CloseHandle(h);
  // On success n leaves out the terminating zero; a value of the buffer's size or more means the
  // path did not fit.
  if (n == 0 || n >= final.size()) return {};
  final.resize(n);
  // The UNC form is tested first because the shorter prefix matches it too. \\?\UNC\srv\share
  // becomes \\srv\share, and \\?\C:\x becomes C:\x.
  if (final.rfind(L"\\\\?\\UNC\\", 0) == 0) final = L"\\\\" + final.substr(8);
  else if (final.rfind(L"\\\\?\\", 0) == 0) final = final.substr(4);
  return final;
}

std::string executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A path that does not fit is cut and n equals the buffer size, so only a smaller n is
    // complete. Otherwise the buffer doubles, from 260 to 520 and on.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  std::wstring final = finalPath(buf);
  // When the links cannot be resolved, the path as the system reported it is returned instead.
  return narrow((final.empty() ? buf : final).c_str());
}

std::string resolvePath(const std::string& path) {
  std::wstring w;
  if (!widen(path, w) || w.empty()) return {};
  return narrow(finalPath(w).c_str());
}

Failure copyFile(const std::string& from, const std::string& to) {
  HANDLE in = CreateFileW(wide(from).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return lastError("open " + from);
  HANDLE out = CreateFileW(wide(to).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    std::string e = lastError("open " + to);
    CloseHandle(in);
    return e;
  }
  Failure err;
  char buf[1 << 16];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(in, buf, sizeof buf, &n, nullptr)) {
      err = lastError("read " + from);
      break;
    }
    if (n == 0) break;
    DWORD w = 0;
    if (!WriteFile(out, buf, n, &w, nullptr) || w != n) {
      err = lastError("write " + to);
      break;
    }
  }
  CloseHandle(in);
  if (!CloseHandle(out) && !err) err = lastError("close " + to);
  return err;
}

Failure makeDirs(const std::string& path) {
  std::wstring w = wide(path);
  for (std::size_t i = 1; i <= w.size(); ++i) {
    if (i < w.size() && w[i] != L'\\' && w[i] != L'/') continue;
    std::wstring part = w.substr(0, i);
    if (part.size() == 2 && part[1] == L':') continue;  // a drive
    if (CreateDirectoryW(part.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) continue;
    if (GetLastError() == ERROR_ACCESS_DENIED && GetFileAttributesW(part.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
    return lastError("mkdir " + narrow(part.c_str()));
  }
  DWORD attr = GetFileAttributesW(w.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) return lastError("mkdir " + path);
  if (!(attr & FILE_ATTRIBUTE_DIRECTORY)) return "mkdir " + path + ": " + errorText(ERROR_DIRECTORY);
  return {};
}

Failure writeFile(const std::string& path, const std::string& bytes, bool) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open " + path);
  Failure err;
  DWORD w = 0;
  if (!bytes.empty() && (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &w, nullptr) || w != bytes.size()))
    err = lastError("write " + path);
  if (!CloseHandle(h) && !err) err = lastError("close " + path);
  return err;
}

std::int64_t fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &d)) return -1;
  // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301.
  return (static_cast<std::int64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
}

Failure removeFile(const std::string& path) {
  if (DeleteFileW(wide(path).c_str())) return {};
  DWORD e = GetLastError();
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {};
  return "remove " + path + ": " + errorText(static_cast<int>(e));
}

Failure removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::u8path(path), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return "remove " + path + ": " + ec.message();
  return {};
}

std::string errorText(int code) {
  wchar_t* msg = nullptr;
  // The system allocates the buffer, hence the LocalFree below. IGNORE_INSERTS leaves placeholders
  // such as %1 in the message as they are, because no arguments are supplied for them.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string text = n ? narrow(msg, static_cast<int>(n)) : "";
  if (msg) LocalFree(msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : text;
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  return a.back() == '\\' || a.back() == '/' ? a + b : a + "\\" + b;
}

}  // namespace kelmaro::platform
