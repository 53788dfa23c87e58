quorvane_e2e_test(e2e_osc test_osc.py TIMEOUT 300)
