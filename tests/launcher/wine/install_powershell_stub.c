/* Stands in for powershell in the install test under Wine: appends each argument it was given,
   as the C runtime split them, to %KELMARO_PS_LOG% (UTF-8, one argument per line, a blank line
   after each call) and exits with %KELMARO_PS_EXIT% (0 when unset). */
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <stdlib.h>

static void put(HANDLE h, const wchar_t* s) {
  char buf[32768];
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, buf, sizeof buf, NULL, NULL);
  DWORD done;
  if (n > 1) WriteFile(h, buf, (DWORD)(n - 1), &done, NULL);
  WriteFile(h, "\n", 1, &done, NULL);
}

int main(void) {
  wchar_t path[1024], code[16];
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (GetEnvironmentVariableW(L"KELMARO_PS_LOG", path, 1024)) {
    HANDLE h = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS, 0, NULL);
    if (h != INVALID_HANDLE_VALUE) {
      for (int i = 1; i < argc; ++i) put(h, argv[i]);
      put(h, L"");
      CloseHandle(h);
    }
  }
  if (GetEnvironmentVariableW(L"KELMARO_PS_EXIT", code, 16)) return _wtoi(code);
  return 0;
}
