quorvane_e2e_test(e2e_osc test_osc.py TIMEOUT 300)
quorvane_e2e_test(e2e_dnssd test_dnssd.py TIMEOUT 300)
quorvane_e2e_test(e2e_keys test_keys.py TIMEOUT 300)
