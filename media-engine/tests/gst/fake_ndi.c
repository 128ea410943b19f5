/* Exports the NDI runtime's entry point; nothing ever calls it. */
int NDIlib_initialize(void) { return 1; }
