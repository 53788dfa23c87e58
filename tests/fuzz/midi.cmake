quorvane_fuzz_target(fuzz_midi_parser SOURCES ${CMAKE_CURRENT_LIST_DIR}/FuzzMidiParser.cpp LIBRARIES quorvane_midi)
quorvane_fuzz_target(fuzz_port_writer SOURCES ${CMAKE_CURRENT_LIST_DIR}/FuzzPortWriter.cpp LIBRARIES quorvane_midi)
