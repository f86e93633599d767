# The installer's application bundle, named once for the whole build: the folder
# "Kelpa Installer.app" in the build folder, holding Contents/Info.plist, Contents/Resources/ and the
# program Contents/MacOS/kelpa-installer. resources/ fills the bundle, src/app puts the program in it,
# and the tests find it here.
set(KELPA_BUNDLE_NAME "Kelpa Installer")
set(KELPA_EXECUTABLE_NAME "kelpa-installer")
set(KELPA_BUNDLE_DIR "${PROJECT_BINARY_DIR}/${KELPA_BUNDLE_NAME}.app")
