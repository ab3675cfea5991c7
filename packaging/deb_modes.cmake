# SPDX-License-Identifier: BSD-3-Clause
# The modes in a .deb do not follow the umask of the build: cpack runs this
# script twice. Before it packages (CPACK_PRE_BUILD_SCRIPTS), every directory
# of its staging tree is set to 0755: the install step makes them with
# mkdir, which the umask masks, whatever CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
# says (the files' own modes are the install rules'). After it has made the
# package (CPACK_POST_BUILD_SCRIPTS, CPACK_PACKAGE_FILES set), each member of
# the .deb's ar archive, which carries the mode of the file cpack wrote, is
# set to 0644, as dpkg-deb writes it. Perl is part of every Debian system
# (perl-base is essential).
if(NOT CPACK_PACKAGE_FILES)
  file(GLOB_RECURSE kestrel_staged_dirs LIST_DIRECTORIES true
    "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
  foreach(path "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" ${kestrel_staged_dirs})
    if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
      file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
  return()
endif()
find_program(KESTREL_PERL perl REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  # An ar member's header is 60 bytes: its mode, in octal, is the 8 bytes
  # at 40, its size the 10 at 48; a member of odd size is padded to even.
  execute_process(COMMAND ${KESTREL_PERL} -e [[
    open(my $f, "+<", $ARGV[0]) or die "cannot open $ARGV[0]: $!\n";
    binmode $f;
    my $magic;
    read($f, $magic, 8) == 8 && $magic eq "!<arch>\n" or die "$ARGV[0] is not an ar archive\n";
    my $at = 8;
    while (seek($f, $at, 0) && read($f, my $header, 60) == 60) {
      substr($header, 58, 2) eq "`\n" or die "$ARGV[0]: no member header at byte $at\n";
      my $size = substr($header, 48, 10) + 0;
      seek($f, $at + 40, 0) or die;
      print $f "100644  ";
      $at += 60 + $size + $size % 2;
    }
    close($f) or die "cannot write $ARGV[0]: $!\n";
  ]] ${package} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "setting the member modes of ${package} failed")
  endif()
endforeach()
