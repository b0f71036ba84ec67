// Outside the desktop window the page has no bridge object; this placeholder leaves it alone
// inside the window.
(function () {
  'use strict';
  if (window.__PELMAR__) return;
})();
