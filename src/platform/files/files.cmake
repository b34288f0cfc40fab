# platform/files: user folders, folder listings, file URIs and the staged file copy.

# Distribution files opened once without links, and staged copies that replace a file in one
# rename, on Linux.
add_library(lumetra_platform_copy STATIC platform/files/FileCopy.cpp platform/files/OpenFile.cpp)
target_link_libraries(lumetra_platform_copy PUBLIC lumetra_platform_api)

# Folder listings for the disc scan, straight from the kernel, and file URIs for any bytes.
add_library(lumetra_platform_files STATIC
    platform/files/FolderListing.cpp
    platform/files/FileUri.cpp)
target_link_libraries(lumetra_platform_files PUBLIC lumetra_platform_api)
