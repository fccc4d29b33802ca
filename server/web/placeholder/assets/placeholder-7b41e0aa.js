fetch("/api/health").then((r) => r.json()).then((h) => { document.title = "LumvexDB " + h.version; });
