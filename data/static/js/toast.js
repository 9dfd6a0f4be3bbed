// Short notices in the corner of the page: the outcome of the Resume and
// Cancel buttons (any element with data-toast) and a lost connection.
(function () {
  'use strict';

  function showToast(text, kind, id) {
    var container = document.getElementById('toasts');
    if (!container || !window.bootstrap) return;
    var toast = id ? document.getElementById(id) : null;
    if (!toast) {
      toast = document.createElement('div');
      if (id) toast.id = id;
      toast.setAttribute('role', 'status');
      var body = document.createElement('div');
      body.className = 'toast-body';
      toast.appendChild(body);
      container.appendChild(toast);
      if (!id) {
        toast.addEventListener('hidden.bs.toast', function () { toast.remove(); });
      }
    }
    toast.className = 'toast align-items-center border-0 text-bg-' + kind;
    // textContent, never innerHTML: the text may come from the server.
    toast.querySelector('.toast-body').textContent = text;
    window.bootstrap.Toast.getOrCreateInstance(toast, { delay: 4000 }).show();
  }

  document.addEventListener('htmx:afterRequest', function (event) {
    var elt = event.detail.elt;
    var message = elt && elt.getAttribute && elt.getAttribute('data-toast');
    if (!message) return;
    if (event.detail.successful) {
      showToast(message, 'success');
    } else {
      showToast('The request failed. Is zelnor still running?', 'danger');
    }
  });

  // Polling goes on while the program is away; one notice is enough.
  document.addEventListener('htmx:sendError', function () {
    showToast('Cannot reach zelnor. Retrying every second.', 'warning', 'connection-toast');
  });

  window.zelnorToast = showToast;
})();
