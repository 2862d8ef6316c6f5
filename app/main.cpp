// The quillo process.
#include "app/entry.h"

int main(int argc, char** argv) { return quillo_tauri::run(argc, argv); }
