# platform/desktop: what the programs ask of the desktop: starting programs and documents,
# switching the machine off, and desktop control over the session bus (MPRIS2).

# Starting programs and documents, and switching the machine off.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
# Also the bounded run of a helper tool, which the drives use to mount a disc.
add_library(lumetra_platform_shell STATIC
    platform/desktop/XdgShell.cpp
    platform/desktop/LogindPower.cpp
    platform/desktop/RunTool.cpp)
target_link_libraries(lumetra_platform_shell PUBLIC lumetra_platform_api lumetra_platform_copy
    PRIVATE PkgConfig::GIO)

# Connecting Qt D-Bus to a bus without waiting for it (a GIO handshake first).
find_package(Qt6 REQUIRED COMPONENTS DBus)
add_library(lumetra_platform_busconnector STATIC platform/desktop/BusConnector.cpp)
target_link_libraries(lumetra_platform_busconnector PUBLIC lumetra_platform_api Qt6::DBus
    PRIVATE PkgConfig::GIO)

# Desktop control over the session bus (Qt D-Bus).
add_library(lumetra_platform_mpris STATIC platform/desktop/MprisService.cpp)
target_link_libraries(lumetra_platform_mpris PUBLIC lumetra_platform_api
    PRIVATE lumetra_platform_files lumetra_platform_busconnector Qt6::DBus)
set_target_properties(lumetra_platform_mpris PROPERTIES AUTOMOC ON)

# The desktop's foreground: the active window's program (X11) and whether a screen reader runs
# (AT-SPI's status on the session bus, through Qt D-Bus).
pkg_check_modules(X11_FOREGROUND REQUIRED IMPORTED_TARGET x11)
add_library(lumetra_platform_foreground STATIC
    platform/desktop/X11Foreground.cpp
    platform/desktop/AtSpiScreenReader.cpp)
target_link_libraries(lumetra_platform_foreground PUBLIC lumetra_platform_api
    PRIVATE lumetra_platform_busconnector Qt6::DBus PkgConfig::X11_FOREGROUND)
set_target_properties(lumetra_platform_foreground PROPERTIES AUTOMOC ON)

# Speech through speech-dispatcher, the service the desktop's screen reader speaks with.
find_package(Threads REQUIRED)
pkg_check_modules(SPEECHD REQUIRED IMPORTED_TARGET speech-dispatcher)
add_library(lumetra_platform_speech STATIC platform/desktop/SpeechDispatcherSpeech.cpp)
target_link_libraries(lumetra_platform_speech PUBLIC lumetra_platform_api
    PRIVATE PkgConfig::SPEECHD Threads::Threads)
