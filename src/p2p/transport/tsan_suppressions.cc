// The thread sanitizer's suppressions for the tests of the data-channel stack, in one place.
//
// GLib (with GObject and GIO), libnice and usrsctp come from the system and are not built with
// the thread sanitizer: it cannot see their locks, so the memory they touch through intercepted
// libc calls (memset, strcmp, snprintf, inet_ntop, ...) looks racy. Each entry below ignores only
// the intercepted calls made from inside one of those libraries ("called_from_lib"); everything
// the project's own code does, on the stack's threads too, stays checked.
//
// The file is compiled into each test binary that runs the stack (a static library would not
// bring it in: the sanitizer's runtime looks the function up weakly).
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n"
         "called_from_lib:libnice.so.10\n"
         "called_from_lib:libusrsctp.so.2\n";
}
