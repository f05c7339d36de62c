import QtQuick
import QtTest
import Veyra.Widgets

Item {
    id: root
    width: 300
    height: 200
    readonly property string png: "iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAYAAAAf8/9hAAAALElEQVR4nGOQ63j6Hxn/P8iOggnJMwwDA0jVgC4/HAwY+FgYeAMGPhYG3AAAA3uoHyVE2+0AAAAASUVORK5CYII="

    Component { id: urlIconComponent; UrlIcon { size: 24 } }
    Component { id: siteIconComponent; SiteIcon {} }

    TestCase {
        name: "WidgetsIcons"
        when: windowShown

        function test_urlIcon_data() {
            return [
                {tag: "empty", url: "", showsDefault: true},
                {tag: "local file", url: "file:///etc/hostname", showsDefault: true},
                {tag: "inline png", url: "data:image/png;base64," + root.png, showsDefault: false},
                {tag: "undecodable", url: "x base64,%%%", showsDefault: true},
                {tag: "not a picture", url: "data:image/png;base64,aGVsbG8=", showsDefault: true},
            ]
        }
        function test_urlIcon(data) {
            const icon = createTemporaryObject(urlIconComponent, root, {url: data.url})
            compare(icon.width, 24)
            if (data.showsDefault) {
                tryVerify(function () { return icon.showsDefault }, 3000)
            } else {
                tryCompare(icon, "status", Image.Ready, 3000)
                verify(!icon.showsDefault)
            }
        }

        function test_siteIcon() {
            const svg = Qt.btoa('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 20 20"><rect width="20" height="20" fill="red"/></svg>')
            const drawn = createTemporaryObject(siteIconComponent, root, {image: svg})
            tryCompare(drawn, "status", Image.Ready, 3000)
            verify(!findChild(drawn, "glyph").visible)

            const broken = createTemporaryObject(siteIconComponent, root, {image: "////"})
            verify(broken.failed)
            compare(findChild(broken, "glyph").text, Icons.glyph(0xE4F0))
            compare(findChild(broken, "glyph").color, Theme.onSurfaceVariant)

            const own = createTemporaryObject(siteIconComponent, root, {icon: Icons.glyph(0xE5E0)})
            compare(findChild(own, "glyph").text, Icons.glyph(0xE5E0))
        }

        function test_linksOnlyWeb() {
            compare(Links.openExternalLink(""), "")
            compare(Links.openExternalLink("javascript:x"), "无法打开链接: javascript:x")
        }
    }
}
