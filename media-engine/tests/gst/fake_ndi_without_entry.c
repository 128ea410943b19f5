/* A library under the NDI runtime's name that lacks its entry point. */
int NDIlib_destroy(void) { return 0; }
