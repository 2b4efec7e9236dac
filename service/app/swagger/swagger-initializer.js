// The API-document page's configuration (the package's own initializer is
// replaced by this one): the embedded document beside the page, and the
// models section hidden.
window.onload = function () {
  var path = window.location.pathname;
  window.ui = SwaggerUIBundle({
    url: "doc.json",
    dom_id: "#swagger-ui",
    validatorUrl: null,
    oauth2RedirectUrl: window.location.protocol + "//" + window.location.host +
      path.substring(0, path.lastIndexOf("/")) + "/oauth2-redirect.html",
    persistAuthorization: false,
    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
    plugins: [SwaggerUIBundle.plugins.DownloadUrl],
    layout: "StandaloneLayout",
    docExpansion: "list",
    deepLinking: true,
    defaultModelsExpandDepth: -1
  });
};
