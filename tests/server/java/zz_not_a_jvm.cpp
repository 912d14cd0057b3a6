// A shared library that loads but is no virtual machine: it lacks JNI_CreateJavaVM.
extern "C" int zzNotAJvm() { return 0; }
