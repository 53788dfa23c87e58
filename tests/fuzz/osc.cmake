quorvane_fuzz_target(fuzz_osc_dispatch SOURCES ${CMAKE_CURRENT_LIST_DIR}/FuzzOscDispatch.cpp LIBRARIES quorvane_osc)
