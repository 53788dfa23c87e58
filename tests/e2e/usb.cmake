# Under AddressSanitizer the same script runs against the sanitized bridge
# (the build directory it is given), under its own name.
if(QUORVANE_SANITIZE MATCHES "address")
  quorvane_e2e_test(e2e_usb_asan test_usb.py)
else()
  quorvane_e2e_test(e2e_usb test_usb.py)
endif()
