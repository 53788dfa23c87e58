# Test programs of the Windows build run under Wine, each in the prefix that scripts/test-windows.sh
# prepares (and whose wineserver it keeps running for the whole test run).
set(QUORVANE_WINEPREFIX "${PROJECT_BINARY_DIR}/wineprefix" CACHE PATH "Wine prefix of the Windows tests")
find_program(WINE_PROGRAM wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
  env "WINEPREFIX=${QUORVANE_WINEPREFIX}" WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=" WINEARCH=win64
  "${WINE_PROGRAM}")
