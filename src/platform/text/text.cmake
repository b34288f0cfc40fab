# platform/text: the locale's collation over ICU.

# The order of the user's locale over ICU: the only place ICU appears.
add_library(lumetra_platform_icu STATIC platform/text/IcuCollator.cpp)
target_link_libraries(lumetra_platform_icu PUBLIC lumetra_platform_api PRIVATE PkgConfig::ICU)
