// A web site on the LAN that has nothing to do with velmo: one page, served on any path, that a
// person might open in the same browser as the phone page. The browser test runs its script in
// that page, so the requests it makes to a peer carry this site's origin.
//
//   ip netns exec <ns> node tests/e2e/foreign_site.mjs [--port P]
//
// Listens on every address of its namespace (default port 8080), prints "ready <port>" once
// bound and ends on SIGTERM/SIGINT.
import { createServer } from 'node:http'

const portIndex = process.argv.indexOf('--port')
const port = portIndex >= 0 ? Number(process.argv[portIndex + 1]) : 8080

const page = '<!doctype html><meta charset="utf-8"><title>Somewhere else</title><h1>Somewhere else</h1>\n'

const server = createServer((request, response) => {
  request.resume()
  response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' })
  response.end(page)
})
server.listen(port, '0.0.0.0', () => console.log(`ready ${server.address().port}`))
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => server.close(() => process.exit(0)))
