quorvane_benchmark(bench_usb
  SOURCES UsbLinkBench.cpp ${PROJECT_SOURCE_DIR}/tests/unit/usb/FakeUsbMux.cpp
  LIBRARIES quorvane_usb)
target_include_directories(bench_usb PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit/usb)
