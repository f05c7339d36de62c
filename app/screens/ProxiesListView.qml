// The list style: every shown group's header, folding and unfolding its members in rows of
// cards, in one list of fixed extents; a copy of the header in view stays pinned at the top
// until the next header pushes it away. "No proxies" without groups.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets
import Veyra.Screens

Item {
    id: view
    required property ProxiesModel proxies
    objectName: "proxiesListView"
    readonly property ProxiesListModel list: ProxiesListModel {}
    readonly property alias listView: listView
    // The distance scrolled from rest.
    readonly property real scrolled: listView.contentY - listView.originY + listView.topMargin
    readonly property real maxExtent: Math.max(0, list.totalExtent + listView.topMargin
                                                  + listView.bottomMargin - listView.height)

    function locate(name) {
        const target = list.locateTarget(name, maxExtent)
        if (target < 0)
            return
        scroll.stop()
        scroll.to = target + listView.originY - listView.topMargin
        scroll.start()
    }

    Text {
        objectName: "nullProxies"
        visible: view.list.empty
        anchors.centerIn: parent
        text: Texts.nullProxies || "No proxies"
        font.family: Theme.titleMedium.family
        font.pixelSize: Theme.titleMedium.pixelSize
        font.weight: 700
        color: Theme.onSurface
    }

    ListView {
        id: listView
        objectName: "proxiesList"
        visible: !view.list.empty
        anchors.fill: parent
        clip: true
        topMargin: 16
        bottomMargin: 16
        leftMargin: 16
        rightMargin: 16
        boundsBehavior: Flickable.StopAtBounds
        model: view.list
        onContentYChanged: view.list.updateStickyHeader(view.scrolled)
        ScrollBar.vertical: CommonScrollBar {}
        NumberAnimation {
            id: scroll
            target: listView
            property: "contentY"
            duration: 300
            easing.type: Easing.Bezier
            easing.bezierCurve: [0.42, 0, 1, 1, 1, 1]
        }
        delegate: Item {
            id: item
            required property string kind
            required property string groupName
            required property bool unfolded
            required property var cells
            required property real extent
            width: listView.width - 32
            height: extent
            Loader {
                anchors.fill: parent
                sourceComponent: item.kind === "header" ? headerItem : item.kind === "row" ? rowItem : null
            }
            Component {
                id: headerItem
                ProxyGroupHeader {
                    list: view.list
                    groupName: item.groupName
                    unfolded: item.unfolded
                    locateAction: (name) => view.locate(name)
                }
            }
            Component {
                id: rowItem
                Row {
                    spacing: 8
                    readonly property real cellWidth: (item.width - 8 * (item.cells.length - 1)) / Math.max(1, item.cells.length)
                    readonly property var testUrl: { view.proxies.order; return view.proxies.groupTestUrl(item.groupName) }
                    Repeater {
                        model: item.cells
                        Item {
                            id: cell
                            required property var modelData
                            width: parent.cellWidth
                            height: item.height
                            ProxyCard {
                                visible: cell.modelData !== null && cell.modelData !== undefined
                                anchors.fill: parent
                                proxies: view.proxies
                                groupName: item.groupName
                                proxyName: cell.modelData ? cell.modelData.name : ""
                                proxyType: cell.modelData ? cell.modelData.type : ""
                                testUrl: cell.parent ? cell.parent.testUrl : undefined
                                cardType: view.proxies.cardType
                            }
                        }
                    }
                }
            }
        }
    }

    // The pinned header: rebuilt only when (push, index) changes.
    Item {
        id: pinned
        objectName: "pinnedHeaderLayer"
        anchors.fill: parent
        clip: true
        visible: !view.list.empty
        Loader {
            id: pinnedLoader
            width: parent.width
            y: -view.list.headerPush
            active: view.list.pinnedGroup !== ""
            sourceComponent: Rectangle {
                objectName: "pinnedHeaderBox"
                color: Theme.surface
                width: pinnedLoader.width
                height: 16 + view.list.groupHeaderHeight + 8
                ProxyGroupHeader {
                    objectName: "pinnedHeader"
                    x: 16
                    y: 16
                    width: parent.width - 32
                    height: view.list.groupHeaderHeight
                    list: view.list
                    groupName: view.list.pinnedGroup
                    unfolded: { view.list.count; return view.list.isUnfolded(groupName) }
                    fadeIn: false
                    locateAction: (name) => view.locate(name)
                }
            }
        }
    }
}
