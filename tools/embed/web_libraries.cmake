# The dashboard's library files: npm packages pinned in web/package.json (with
# its lockfile), installed into web/node_modules by scripts/npm-deps and copied
# into the embedded file set at build time. Sets QUILLO_WEB_LIBRARIES to the
# "source=/served/path" pairs and QUILLO_WEB_ICON_* for the icon stylesheet.
set(_nm ${CMAKE_CURRENT_LIST_DIR}/../../web/node_modules)
set(QUILLO_WEB_LIBRARIES
  ${_nm}/bootswatch/dist/slate/bootstrap.min.css=/css/bootstrap.min.css
  ${_nm}/bootstrap/dist/js/bootstrap.min.js=/js/bootstrap.min.js
  ${_nm}/@popperjs/core/dist/umd/popper.min.js=/js/popper.min.js
  ${_nm}/jquery/dist/jquery.slim.min.js=/js/jquery.slim.min.js
  ${_nm}/qrious/dist/qrious.min.js=/js/qrious.min.js
  ${_nm}/dayjs/dayjs.min.js=/js/dayjs.min.js)
set(QUILLO_WEB_ICON_FONT ${_nm}/bootstrap-icons/font/fonts/bootstrap-icons.woff2)
set(QUILLO_WEB_ICON_GLYPHS ${_nm}/bootstrap-icons/font/bootstrap-icons.css)
# The icon classes the pages use, and the glyph of the font each one shows.
set(QUILLO_WEB_ICONS
  icon-edit=pencil-square
  icon-menu=list
  icon-mobile=phone
  icon-desktop=display
  icon-cloud-1=cloud)

foreach(_pair IN LISTS QUILLO_WEB_LIBRARIES ITEMS "${QUILLO_WEB_ICON_FONT}=" "${QUILLO_WEB_ICON_GLYPHS}=")
  string(REGEX REPLACE "=.*$" "" _src "${_pair}")
  if(NOT EXISTS "${_src}")
    message(FATAL_ERROR "The dashboard's library files are not installed (${_src} is missing).\n"
      "Run scripts/npm-deps once; it installs them from web/package-lock.json into web/node_modules.")
  endif()
endforeach()
