# The bus library against a private JACK server, and the bridge's virtual port.
quorvane_e2e_test(e2e_bmidi_library test_bmidi_library.py)
quorvane_e2e_test(e2e_midi_port test_midi_port.py)
