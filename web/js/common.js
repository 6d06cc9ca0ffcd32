/* Shared page script of the dashboard: page parameters, requests to the local
 * API, the event socket with its polling fallback, element helpers. */

// The product's web site and its download section: the one place they are named.
var QUILLO_WEB_ADDRESS = 'www.quillo.example';
var QUILLO_WEB_URL = 'https://www.quillo.example/';
var QUILLO_DOWNLOAD_URL = 'https://www.quillo.example/#download';

// Page parameters, read from the page's own query string.
var scheme = getUrlParam(location.search, 'scheme', 'http');
var host = getUrlParam(location.search, 'host', '127.0.0.1');
var port = getUrlParam(location.search, 'port', location.port);
var isInternal = getUrlParam(location.search, 'isInternal', '');
var lang = getUrlParam(location.search, 'lang', 'en');

var apiUrl = scheme + '://' + host + ':' + port + '/api';
var wsUrl = 'ws://' + host + ':' + port + '/api'; // always ws: the local server has no TLS
var hostParams = 'scheme=' + scheme + '&host=' + host + '&port=' + port + '&lang=' + lang;

// Event socket state.
var ws = null;
var isWsReconnect = true;
var connectionMode = 0; // 0 idle, 1 WebSocket, 2 polling
var wsTimeout = 100;
var ajaxTimeout = 1000;
var isAjaxApiReconnect = true;
var ajaxApiTimeout = 100;

// The local API address of a route, with the page's internal mark as only query parameter.
function apiRoute(route) {
  return apiUrl + route + '?isInternal=' + isInternal;
}

function getAllElementById() {
  var all = document.querySelectorAll('[id]');
  for (var i = 0; i < all.length; i++) {
    if (all[i].id) window[all[i].id] = all[i];
  }
}

function disableElem(elem, isDisable) {
  if (isDisable) elem.setAttribute('disabled', '');
  else elem.removeAttribute('disabled');
}

function visibleElem(elem, isVisible) {
  elem.style.display = isVisible ? '' : 'none';
  elem.style.visibility = isVisible ? '' : 'hidden';
}

function cbValue(checkbox, value) {
  var before = checkbox.checked;
  if (typeof value === 'boolean') {
    if (value) checkbox.setAttribute('checked', '');
    else checkbox.removeAttribute('checked');
    checkbox.checked = value;
  }
  return before;
}

// In the program's own window F5 would reload the page out of its frame: cancel it there.
function disableRefresh() {
  if (!isInternal) return;
  document.addEventListener('keydown', function (e) {
    if (e.keyCode === 116) {
      e.preventDefault();
      e.stopPropagation();
    }
  });
}

// A request function: each call performs one GET; an error status repeats it after
// ajaxApiTimeout, a request without any reply (the main process gone) is dropped.
function ajaxApi(url, onSuccess) {
  var request = function () {
    var xhr = new XMLHttpRequest();
    xhr.open('GET', url, true);
    xhr.onload = function () {
      if (xhr.status >= 200 && xhr.status <= 399) {
        var body = xhr.responseText;
        if (body.trim() === '') return;
        try {
          onSuccess(JSON.parse(body));
        } catch (e) {
          console.error(url, e);
        }
      } else if (isAjaxApiReconnect) {
        setTimeout(request, ajaxApiTimeout);
      }
    };
    xhr.send();
  };
  return request;
}

// One POST of a single form field; callback(status, json, error).
function ajaxPostApi(url, name, value, callback) {
  var xhr = new XMLHttpRequest();
  var call = function (status, json, err) {
    if (typeof callback === 'function') callback(status, json, err);
  };
  xhr.open('POST', url, true);
  xhr.setRequestHeader('Content-type', 'application/x-www-form-urlencoded');
  xhr.onload = function () {
    if (xhr.status >= 200 && xhr.status <= 399) {
      var body = xhr.responseText;
      if (body.trim() === '') return;
      var json;
      try {
        json = JSON.parse(body);
      } catch (e) {
        call(xhr.status, undefined, e);
        return;
      }
      call(xhr.status, json, undefined);
    } else {
      call(xhr.status, undefined, undefined);
    }
  };
  xhr.onerror = function (event) {
    call(xhr.status, undefined, event);
  };
  xhr.send(name + '=' + String(value));
}

// The event socket: a start function that opens socketUrl, or, once the engine has
// refused to create a WebSocket, polls pollUrl once and again 1 s after each reply.
function startWebSocket(socketUrl, pollUrl, onMessage) {
  var start = function () {
    if (connectionMode === 0 || connectionMode === 1) {
      try {
        var socket = new WebSocket(socketUrl);
        var opened = false;
        ws = socket;
        socket.onopen = function () {
          connectionMode = 1;
          opened = true;
        };
        socket.onclose = function () {
          if (opened && typeof window.terminate === 'function') {
            window.terminate(1000);
          } else if (isWsReconnect) {
            setTimeout(start, wsTimeout);
          }
          opened = false;
          if (ws === socket) ws = null;
        };
        socket.onerror = function (e) {
          console.error('event socket', e);
        };
        socket.onmessage = function (e) {
          var json;
          try {
            json = JSON.parse(e.data);
          } catch (err) {
            console.error('event socket', err);
            return;
          }
          onMessage(json);
        };
      } catch (e) {
        ws = null;
        connectionMode = 2;
      }
    }
    if (pollUrl && connectionMode === 2) {
      ajaxApi(pollUrl, function (reply) {
        if (reply && Array.isArray(reply.events)) {
          reply.events.forEach(function (text) {
            try {
              onMessage(JSON.parse(text));
            } catch (err) {
              console.error('polled event', err);
            }
          });
        }
        setTimeout(start, ajaxTimeout);
      })();
    }
  };
  return start;
}

// Sets the text of an element from the catalog (catalog texts may hold entities).
function setMsg(elem, key, before, after) {
  elem.innerHTML = (before || '') + msg(lang, key) + (after || '');
}

// The product's address wherever a page shows or links it.
function showWebAddress() {
  var i;
  var texts = document.querySelectorAll('.q-web-address');
  for (i = 0; i < texts.length; i++) texts[i].textContent = QUILLO_WEB_ADDRESS;
  var links = document.querySelectorAll('a.q-web-link');
  for (i = 0; i < links.length; i++) links[i].href = QUILLO_WEB_URL;
  var downloads = document.querySelectorAll('a.q-download-link');
  for (i = 0; i < downloads.length; i++) downloads[i].href = QUILLO_DOWNLOAD_URL;
}

if (!document.title) document.title = QUILLO_WEB_ADDRESS;
document.addEventListener('DOMContentLoaded', showWebAddress);
