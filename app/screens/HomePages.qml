// The home pages: one page per shown item side by side, moved by the navigation (jump or the
// 300 ms animation); no swiping. A page is made when first shown and kept while hidden when its
// item keeps it.
import QtQuick
import Veyra.Widgets
import Veyra.Screens

Item {
    id: pages
    clip: true
    property var items: AppRoot.items
    property int shownIndex: AppRoot.currentIndex
    readonly property alias moving: slide.running

    // The file of each page in this module by its label; a label without one shows the stand-in.
    readonly property var pageFiles: ({
        dashboard: "DashboardPage.qml",
        proxies: "",
        profiles: "",
        logs: "LogsPage.qml",
        tools: "",
        userPanel: ""
    })
    function pageUrl(label) {
        const file = pageFiles[label]
        return file ? Qt.resolvedUrl(file) : ""
    }

    Component.onCompleted: {
        row.x = -shownIndex * width
        AppRoot.homePagesReady()
    }
    Component.onDestruction: AppRoot.homePagesGone()
    onWidthChanged: if (!slide.running) row.x = -shownIndex * width

    Connections {
        target: AppRoot
        function onPageJump(index) {
            slide.stop()
            pages.shownIndex = index
            row.x = -index * pages.width
        }
        function onPageAnimate(index, duration) {
            pages.shownIndex = index
            slide.stop()
            slide.to = -index * pages.width
            slide.duration = duration
            slide.start()
        }
    }

    NumberAnimation {
        id: slide
        target: row
        property: "x"
        easing.type: Easing.Bezier
        easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
    }

    Row {
        id: row
        height: pages.height
        Repeater {
            model: pages.items
            delegate: Item {
                id: page
                required property var modelData
                required property int index
                width: pages.width
                height: pages.height
                objectName: "page_" + modelData.label
                readonly property bool seen: index === pages.shownIndex
                property bool made: seen
                onSeenChanged: if (seen) made = true
                Loader {
                    id: pageLoader
                    anchors.fill: parent
                    active: page.seen || (page.modelData.keep && page.made)
                    readonly property url file: pages.pageUrl(page.modelData.label)
                    sourceComponent: file.toString() === "" ? standIn : fromFile
                    Component {
                        id: standIn
                        PageStandIn { label: page.modelData.label }
                    }
                    Component {
                        id: fromFile
                        Loader { source: pageLoader.file }
                    }
                }
            }
        }
    }
}
