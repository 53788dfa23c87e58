# The fuzz targets; tests/fuzz/CMakeLists.txt makes libFuzzer programs of
# them, replay.cmake plain programs that replay the seed corpora.
quorvane_fuzz_target(fuzz_midi_parser SOURCES ${CMAKE_CURRENT_LIST_DIR}/FuzzMidiParser.cpp LIBRARIES quorvane_midi)
quorvane_fuzz_target(fuzz_port_writer SOURCES ${CMAKE_CURRENT_LIST_DIR}/FuzzPortWriter.cpp
  LIBRARIES quorvane_midi quorvane_osc)
quorvane_fuzz_target(fuzz_osc_dispatch SOURCES ${CMAKE_CURRENT_LIST_DIR}/FuzzOscDispatch.cpp LIBRARIES quorvane_osc)
quorvane_fuzz_target(fuzz_usb_frames SOURCES ${CMAKE_CURRENT_LIST_DIR}/FuzzUsbFrames.cpp LIBRARIES quorvane_usb)
quorvane_fuzz_target(fuzz_analytics_text SOURCES ${CMAKE_CURRENT_LIST_DIR}/FuzzAnalyticsText.cpp
  LIBRARIES quorvane_analytics)
quorvane_fuzz_target(fuzz_usbmuxd_replies SOURCES ${CMAKE_CURRENT_LIST_DIR}/FuzzUsbmuxdReplies.cpp
  LIBRARIES quorvane_usbmuxd_protocol)
quorvane_fuzz_target(fuzz_peer_networks SOURCES ${CMAKE_CURRENT_LIST_DIR}/FuzzPeerNetworks.cpp LIBRARIES quorvane_osc)
if(NOT WIN32)
  # The Linux tray's dbusmenu; the Windows tray has no such protocol.
  quorvane_fuzz_target(fuzz_tray_menu SOURCES ${CMAKE_CURRENT_LIST_DIR}/FuzzTrayMenu.cpp
    LIBRARIES quorvane_platform_dbusmenu)
endif()
quorvane_fuzz_target(fuzz_settings_file SOURCES ${CMAKE_CURRENT_LIST_DIR}/FuzzSettingsFile.cpp
  LIBRARIES quorvane_hub)
quorvane_fuzz_target(fuzz_control_request SOURCES ${CMAKE_CURRENT_LIST_DIR}/FuzzControlRequest.cpp
  LIBRARIES quorvane_report)
