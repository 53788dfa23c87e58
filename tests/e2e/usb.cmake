quorvane_e2e_test(e2e_usb test_usb.py)
