// The small native runner: it loads the App (libApp.so beside it) and calls its one entry.
extern "C" int veyra_app_main(int argc, char** argv);

int main(int argc, char** argv) { return veyra_app_main(argc, argv); }
