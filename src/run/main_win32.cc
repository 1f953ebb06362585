// The Windows entry point: the arguments and TWNSWEEP as the system keeps
// them, in UTF-16 (not the ANSI code page's copy, which loses what it has
// no character for), given to the run as UTF-8.
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/wide_text.h"
#include "run/driver.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    args.push_back(twinsweep::Utf8FromWide(argv[i]));
  std::vector<const char*> pointers;
  for (const std::string& arg : args) pointers.push_back(arg.c_str());
  pointers.push_back(nullptr);
  const wchar_t* options = _wgetenv(L"TWNSWEEP");
  const std::string text =
      options != nullptr ? twinsweep::Utf8FromWide(options) : std::string();
  return twinsweep::RunTwinsweep(static_cast<int>(args.size()), pointers.data(),
                                 options != nullptr ? text.c_str() : nullptr);
}
