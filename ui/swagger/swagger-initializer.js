// The document lies beside this page; no validator is asked, so the page
// works without anything outside the hub.
window.onload = function () {
  window.ui = SwaggerUIBundle({
    url: 'doc.json',
    validatorUrl: null,
    dom_id: '#swagger-ui',
    deepLinking: true,
    presets: [SwaggerUIBundle.presets.apis],
    layout: 'BaseLayout',
  });
};
