quorvane_fuzz_target(fuzz_usb_frames SOURCES ${CMAKE_CURRENT_LIST_DIR}/FuzzUsbFrames.cpp LIBRARIES quorvane_usb)
