#!/usr/bin/env python3
"""A home router's port-mapping side, for tests: an SSDP/IGD responder with the
WANIPConnection actions, or a NAT-PMP responder on UDP 5351. It serves only on the given
address inside the test's router namespace and logs every mapping request it sees, one
line each, to --log:  ADD <ext> <int> <proto> <client> <lease> | DELETE <ext> <proto> |
MAP <proto> <private> <public> <lifetime>."""
import argparse
import http.server
import os
import re
import socket
import socketserver
import struct
import sys
import threading
import time

SSDP_GROUP = "239.255.255.250"
IGD = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
WANIP = "urn:schemas-upnp-org:service:WANIPConnection:1"

DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>{igd}</deviceType><friendlyName>Test router</friendlyName>
<UDN>uuid:11111111-2222-3333-4444-555555555555</UDN>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<UDN>uuid:11111111-2222-3333-4444-555555555556</UDN>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL>
</service></serviceList>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<UDN>uuid:11111111-2222-3333-4444-555555555557</UDN>
<serviceList><service>
<serviceType>{wanip}</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
""".format(igd=IGD, wanip=WANIP)


class Log:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, line):
        with self.lock, open(self.path, "a") as f:
            f.write(line + "\n")


def soap_reply(action, fields):
    body = "".join("<%s>%s</%s>" % (k, v, k) for k, v in fields)
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:%sResponse xmlns:u="%s">%s</u:%sResponse></s:Body></s:Envelope>' % (action, WANIP, body, action))


def soap_fault(code, text):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault>'
            '<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
            '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
            '<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>' % (code, text))


def make_handler(opts, log):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send(self, status, body, ctype="text/xml"):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", ctype + '; charset="utf-8"')
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path == "/rootDesc.xml":
                self.send(200, DESCRIPTION)
            else:
                self.send(404, "")

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode(errors="replace")
            action = self.headers.get("SOAPAction", "").strip('"').split("#")[-1]
            arg = lambda name: (re.search(r"<%s>([^<]*)</%s>" % (name, name), body) or [None, ""])[1]
            if action == "GetStatusInfo":
                self.send(200, soap_reply(action, [("NewConnectionStatus", "Connected"),
                                                   ("NewLastConnectionError", "ERROR_NONE"),
                                                   ("NewUptime", "100")]))
            elif action == "GetExternalIPAddress":
                self.send(200, soap_reply(action, [("NewExternalIPAddress", opts.external)]))
            elif action == "AddPortMapping":
                log.write("ADD %s %s %s %s %s" % (arg("NewExternalPort"), arg("NewInternalPort"),
                                                  arg("NewProtocol"), arg("NewInternalClient"),
                                                  arg("NewLeaseDuration")))
                if opts.refuse:
                    self.send(500, soap_fault(606, "Action not authorized"))
                elif opts.permanent_only and arg("NewLeaseDuration") not in ("", "0"):
                    self.send(500, soap_fault(725, "OnlyPermanentLeasesSupported"))
                else:
                    self.send(200, soap_reply(action, []))
            elif action == "DeletePortMapping":
                log.write("DELETE %s %s" % (arg("NewExternalPort"), arg("NewProtocol")))
                self.send(200, soap_reply(action, []))
            else:
                self.send(500, soap_fault(401, "Invalid Action"))
    return Handler


def ssdp_socket(opts):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", 1900))
    mreq = socket.inet_aton(SSDP_GROUP) + socket.inet_aton(opts.address)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    return s


def serve_ssdp(s, opts, http_port):
    while True:
        data, peer = s.recvfrom(2048)
        text = data.decode(errors="replace")
        if not text.startswith("M-SEARCH"):
            continue
        st = re.search(r"(?im)^ST:\s*(.+?)\s*$", text)
        st = st.group(1) if st else IGD
        reply = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: %s\r\n"
                 "USN: uuid:11111111-2222-3333-4444-555555555555::%s\r\nEXT:\r\n"
                 "SERVER: Linux UPnP/1.1 test/1\r\nLOCATION: http://%s:%d/rootDesc.xml\r\n\r\n"
                 % (st, st, opts.address, http_port))
        s.sendto(reply.encode(), peer)


def natpmp_socket(opts):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((opts.address, 5351))
    return s


def serve_natpmp(s, opts, log):
    start = time.monotonic()
    while True:
        data, peer = s.recvfrom(64)
        epoch = int(time.monotonic() - start)
        if len(data) >= 2 and data[0] == 0 and data[1] == 0:
            s.sendto(struct.pack("!BBHI4s", 0, 128, 0, epoch, socket.inet_aton(opts.external)), peer)
        elif len(data) >= 12 and data[0] == 0 and data[1] in (1, 2):
            op = data[1]
            private, public, lifetime = struct.unpack("!HHI", data[4:12])
            log.write("MAP %s %d %d %d" % ("UDP" if op == 1 else "TCP", private, public, lifetime))
            if opts.silent_maps:
                continue
            if opts.refuse and lifetime:
                s.sendto(struct.pack("!BBHIHHI", 0, 128 + op, 2, epoch, private, 0, 0), peer)
            else:
                mapped = (opts.grant or public or private) if lifetime else 0
                s.sendto(struct.pack("!BBHIHHI", 0, 128 + op, 0, epoch, private, mapped, lifetime), peer)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--address", required=True)
    p.add_argument("--mode", choices=["upnp", "natpmp"], required=True)
    # miniupnpc refuses an IGD whose external address is private or reserved (documentation
    # ranges included), so the default is an ordinary one. It is only text in the replies:
    # nothing is ever sent to it, and the lan's only route leads into the router namespace.
    p.add_argument("--external", default="11.22.33.44")
    p.add_argument("--refuse", action="store_true")
    p.add_argument("--permanent-only", action="store_true", help="UPnP: refuse every lease but a permanent one")
    p.add_argument("--silent-maps", action="store_true", help="NAT-PMP: never answer a mapping request")
    p.add_argument("--grant", type=int, default=0, help="NAT-PMP: grant this public port whatever was asked")
    p.add_argument("--log", required=True)
    p.add_argument("--ready", required=True)
    opts = p.parse_args()
    log = Log(opts.log)
    open(opts.log, "w").close()
    if opts.mode == "upnp":
        server = socketserver.ThreadingTCPServer((opts.address, 0), make_handler(opts, log))
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        threading.Thread(target=serve_ssdp, args=(ssdp_socket(opts), opts, server.server_address[1]),
                         daemon=True).start()
    else:
        threading.Thread(target=serve_natpmp, args=(natpmp_socket(opts), opts, log), daemon=True).start()
    open(opts.ready, "w").close()
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    sys.exit(main())
