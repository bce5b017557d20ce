// Node-API is imported from "node.exe" with delayed binding; this hook points that name at
// an already loaded "libnode.dll" (hosts that embed Node as a library) or else at the process's
// own executable, so the addon works inside any host that exports Node-API.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h first: delayimp.h relies on its types.
#include <delayimp.h>

#include <cstring>

namespace {

FARPROC WINAPI load_node(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary) return nullptr;
  if (info == nullptr || info->szDll == nullptr || _stricmp(info->szDll, "node.exe") != 0) {
    return nullptr;
  }
  HMODULE module = GetModuleHandleA("libnode.dll");
  if (module == nullptr) module = GetModuleHandleA(nullptr);
  return reinterpret_cast<FARPROC>(module);
}

}  // namespace

// The delay-load helper calls this hook before it loads a library (MinGW declares it mutable,
// the Windows SDK const).
#ifdef __MINGW32__
extern "C" {
PfnDliHook __pfnDliNotifyHook2 = load_node;
}
#else
extern "C" {
const PfnDliHook __pfnDliNotifyHook2 = load_node;
}
#endif
