/* Query parameter lookup for the dashboard pages.
 * getUrlParam(query, name, def): the value of the last occurrence of `name` in
 * `query` ("?a=1&b=2" or "a=1&b=2"), percent-decoded with "+" left as it is; the
 * query is split at "&" before decoding, so an encoded "&" stays inside its value.
 * A missing or empty value yields `def`. */
(function (global) {
  'use strict';
  function decode(text) {
    try {
      return decodeURIComponent(text);
    } catch (e) {
      return text;
    }
  }
  function getUrlParam(query, name, def) {
    var q = String(query || '');
    if (q.charAt(0) === '?') q = q.substring(1);
    var value;
    q.split('&').forEach(function (piece) {
      var eq = piece.indexOf('=');
      var key = decode(eq < 0 ? piece : piece.substring(0, eq));
      if (key === name) value = decode(eq < 0 ? '' : piece.substring(eq + 1));
    });
    return value === undefined || value === '' ? def : value;
  }
  global.getUrlParam = getUrlParam;
})(window);
