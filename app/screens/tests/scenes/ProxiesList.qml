// The proxies page in the list style: five groups, two of them unfolded, scrolled so that the
// pinned header is being pushed away by the next one.
import QtQuick
import QtQuick.Layouts
import Veyra.Widgets
import Veyra.Screens

Item {
    id: scene
    property bool filled: false
    onWidthChanged: {
        ProxiesFixture.setViewWidth(width)
        ProxiesFixture.setStyle("list", "delay", width > 600 ? "expand" : "shrink", "standard")
    }

    Component.onCompleted: {
        ProxiesFixture.setViewWidth(width)
        ProxiesFixture.setCurrentPage("proxies")
        ProxiesFixture.setProviders(1)
        ProxiesFixture.setStyle("list", "delay", width > 600 ? "expand" : "shrink", "standard")
        const regions = ["香港", "日本", "Singapore", "United States", "台湾"]
        const groups = [{ name: "Proxy", type: "Selector", members: ["Auto", "Fallback", "DIRECT"] },
                        { name: "Auto", type: "URLTest", now: "香港 01", testUrl: "http://t.test/auto",
                          members: [] },
                        { name: "Fallback", type: "Fallback", members: [] },
                        { name: "Streaming media", type: "Selector", members: [] },
                        { name: "Telegram", type: "LoadBalance", members: [] }]
        for (let i = 0; i < 300; i++) {
            const name = regions[i % 5] + " " + String(Math.floor(i / 5) + 1).padStart(2, "0")
            groups[1].members.push({ name: name, type: i % 3 ? "Shadowsocks" : "Trojan" })
            if (i < 40)
                groups[2].members.push(name)
            if (i < 60)
                groups[3].members.push({ name: name, type: "Vmess" })
            if (i < 20)
                groups[4].members.push(name)
        }
        groups[0].members = [{ name: "Auto", type: "URLTest" }, { name: "Fallback", type: "Fallback" },
                             { name: "DIRECT", type: "Direct" }].concat(groups[1].members.slice(0, 120))
        ProxiesFixture.setGroups(groups)
        ProxiesFixture.setStoredGroupName("Auto")
        const app = ProxiesFixture.appTestUrl()
        for (let i = 0; i < 300; i += 1) {
            const name = groups[1].members[i].name
            const value = i % 7 === 3 ? -1 : i % 11 === 5 ? 0 : i % 4 === 1 ? 0 - 0 + 640 + i : 40 + i
            if (i % 5 !== 4) {
                ProxiesFixture.setDelay(name, "http://t.test/auto", value)
                ProxiesFixture.setDelay(name, app, value)
            }
        }
        unfolds.toggleUnfold("Proxy")
        unfolds.toggleUnfold("Fallback")
        filled = true
    }
    ProxiesListModel { id: unfolds }
    // Scrolled to just before the second header, once the list is laid out.
    Timer {
        interval: 300
        running: scene.filled
        onTriggered: {
            const view = scene.findView(scene)
            if (!view)
                return
            const lv = view.listView
            lv.contentY = lv.originY - lv.topMargin + view.list.headerOffsets[1] - 30
        }
    }
    function findView(item) {
        if (item.objectName === "proxiesListView")
            return item
        for (let i = 0; i < item.children.length; i++) {
            const found = findView(item.children[i])
            if (found)
                return found
        }
        return null
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        WindowHeader { Layout.fillWidth: true }
        PageStack {
            Layout.fillWidth: true
            Layout.fillHeight: true
            initialItem: CommonScaffold {
                title: Texts.proxies || "Proxies"
                Loader {
                    anchors.fill: parent
                    active: scene.filled
                    sourceComponent: ProxiesPage {}
                }
            }
        }
    }
}
