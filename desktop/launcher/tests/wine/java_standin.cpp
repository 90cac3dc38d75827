// Stands in for the Java runtime in the launcher's tests. It appends one line
// to the file named by ORLINQ_STANDIN_RECORD: its command line, its working
// directory and the file types of its three standard handles, separated by
// tabs. After ORLINQ_STANDIN_DELAY_MS milliseconds it opens a minimised
// top-level window titled "Orlinq" and exits with status 7 when that window
// is closed.
#include <windows.h>

#include <string>

#include "common/windows/text.h"

namespace {

std::wstring env(const wchar_t* name) {
  wchar_t buf[1024];
  DWORD n = GetEnvironmentVariableW(name, buf, DWORD(std::size(buf)));
  return n > 0 && n < std::size(buf) ? std::wstring(buf, n) : std::wstring();
}

void record() {
  std::wstring path = env(L"ORLINQ_STANDIN_RECORD");
  if (path.empty()) return;
  wchar_t cwd[MAX_PATH];
  DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
  std::wstring line = GetCommandLineW();
  line += L'\t';
  line.append(cwd, n);
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    line += L'\t';
    line += std::to_wstring(GetFileType(GetStdHandle(which)));
  }
  line += L'\n';
  std::string bytes = orlinq::narrow(line);
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr);
  CloseHandle(file);
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_DESTROY) {
    PostQuitMessage(7);
    return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  record();
  std::wstring delay = env(L"ORLINQ_STANDIN_DELAY_MS");
  if (!delay.empty()) Sleep(DWORD(std::stoul(delay)));

  WNDCLASSW cls{};
  cls.lpfnWndProc = windowProc;
  cls.hInstance = instance;
  cls.lpszClassName = L"OrlinqStandIn";
  RegisterClassW(&cls);
  HWND window = CreateWindowExW(0, cls.lpszClassName, L"Orlinq", WS_OVERLAPPEDWINDOW,
                                CW_USEDEFAULT, CW_USEDEFAULT, 320, 200, nullptr, nullptr,
                                instance, nullptr);
  if (window == nullptr) return 3;
  ShowWindow(window, SW_SHOWMINIMIZED);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return int(msg.wParam);
}
