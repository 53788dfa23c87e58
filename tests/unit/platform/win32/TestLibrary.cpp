// A library that lies beside the test program and nowhere in the system's
// directories, to tell the two library searches apart.
extern "C" __declspec(dllexport) int QuorvaneTestLibraryAnswer() { return 42; }
