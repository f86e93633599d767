# The installer's application bundle, named once for the whole build: the folder
# "Kelpa Installer.app" in the build folder, holding Contents/Info.plist, Contents/Resources/ and the
# program Contents/MacOS/kelpa-installer with the module it loads, Contents/PlugIns/kelpa-http.so.
# resources/ fills the bundle, src/app and src/platform put the program and the module in it, and the
# tests find it here.
set(KELPA_BUNDLE_NAME "Kelpa Installer")
set(KELPA_EXECUTABLE_NAME "kelpa-installer")
set(KELPA_BUNDLE_DIR "${PROJECT_BINARY_DIR}/${KELPA_BUNDLE_NAME}.app")
set(KELPA_HTTP_MODULE_NAME "kelpa-http.so")
# The module's place, from the program's folder.
set(KELPA_HTTP_MODULE_FILE "../PlugIns/${KELPA_HTTP_MODULE_NAME}")
