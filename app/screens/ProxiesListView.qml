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
    // The distance scrolled from rest, read off an item in view at its known offset (the
    // list's own origin moves while it makes items of differing extents).
    property real scrolled: 0
    function distanceScrolled() {
        const top = listView.contentY + listView.topMargin
        const index = listView.indexAt(1, top)
        const item = index >= 0 ? listView.itemAtIndex(index) : null
        if (!item)
            return top - listView.originY
        return list.itemOffset(index) + top - item.y
    }
    function readScroll() {
        scrolled = distanceScrolled()
        list.updateStickyHeader(scrolled)
    }
    readonly property real maxExtent: Math.max(0, list.totalExtent + listView.topMargin
                                                  + listView.bottomMargin - listView.height)


    function locate(name) {
        const target = list.locateTarget(name, maxExtent)
        if (target < 0)
            return
        scroll.stop()
        scroll.from = scrolled
        scroll.to = target
        scroll.start()
    }
    // The locate animation runs on the distance scrolled: the list's origin moves while items
    // are made on the way.
    property real locateDistance: 0
    function scrollTo(p) {
        const index = list.itemAt(p)
        if (index < 0)
            return
        let item = listView.itemAtIndex(index)
        if (!item) {
            listView.positionViewAtIndex(index, ListView.Beginning)
            item = listView.itemAtIndex(index)
        }
        if (item)
            listView.contentY = item.y + p - list.itemOffset(index) - listView.topMargin
    }
    onLocateDistanceChanged: if (scroll.running) scrollTo(locateDistance)
    // Places the list at p again for a few frames, until the items made there fix its origin.
    function settle(p) {
        scrollTo(p)
        settler.target = p
        settler.left = 20
        settler.restart()
    }
    Timer {
        id: settler
        property real target: 0
        property int left: 0
        interval: 16
        repeat: true
        onTriggered: {
            view.scrollTo(target)
            if (--left <= 0 || Math.abs(view.scrolled - target) < 0.5)
                stop()
        }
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
        onContentYChanged: view.readScroll()
        onOriginYChanged: view.readScroll()

        ScrollBar.vertical: CommonScrollBar {}
        NumberAnimation {
            id: scroll
            target: view
            property: "locateDistance"
            duration: 300
            easing.type: Easing.Bezier
            easing.bezierCurve: [0.42, 0, 1, 1, 1, 1]
            onFinished: view.settle(to)
        }
        delegate: Item {
            id: entry
            required property string kind
            required property string groupName
            required property bool unfolded
            required property var cells
            required property real extent
            width: listView.width - 32
            height: extent
            Loader {
                anchors.fill: parent
                sourceComponent: entry.kind === "header" ? headerItem : entry.kind === "row" ? rowItem : null
            }
            Component {
                id: headerItem
                ProxyGroupHeader {
                    list: view.list
                    groupName: entry.groupName
                    unfolded: entry.unfolded
                    locateAction: (name) => view.locate(name)
                }
            }
            Component {
                id: rowItem
                Row {
                    spacing: 8
                    readonly property int cellCount: entry.cells ? entry.cells.length : 0
                    readonly property real cellWidth: (entry.width - 8 * (cellCount - 1)) / Math.max(1, cellCount)
                    readonly property var testUrl: { view.proxies.order; return view.proxies.groupTestUrl(entry.groupName) }
                    Repeater {
                        model: entry.cells
                        Item {
                            id: cell
                            required property var modelData
                            width: parent.cellWidth
                            height: entry.height
                            ProxyCard {
                                visible: cell.modelData !== null && cell.modelData !== undefined
                                anchors.fill: parent
                                proxies: view.proxies
                                groupName: entry.groupName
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
