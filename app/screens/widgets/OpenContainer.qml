// The closed side of the open-container transition: the closed face on a canvas surface;
// opening grows the page out of it (OpenContainerRoute) on the nearest navigator. While open
// the face is hidden but keeps its place. The face may open itself: when it has an
// `openContainer` property it receives the open action.
import QtQuick
import Veyra.Widgets

Item {
    id: container

    property Component closedBuilder
    property Component openBuilder
    property bool tappable: true
    property int transitionDuration: 300
    readonly property bool routeOpen: route !== null
    property Item route: null
    signal finished(var result)

    implicitWidth: face.implicitWidth
    implicitHeight: face.implicitHeight

    function openContainer() {
        if (route)
            return route
        const navigator = PageFrame.navigatorOf(container) || PageFrame.rootItemOf(container)
        const rect = container.mapToItem(navigator, 0, 0, container.width, container.height)
        const r = routeComponent.createObject(navigator, {
            navigator: navigator, closedRect: rect, closedBuilder: container.closedBuilder,
            openBuilder: container.openBuilder, duration: container.transitionDuration
        })
        r.finished.connect(result => {
            container.route = null
            container.finished(result)
        })
        container.route = r.contentItem
        r.show()
        return r
    }

    Component {
        id: routeComponent
        OpenContainerRoute {}
    }

    Rectangle {
        objectName: "closedSurface"
        anchors.fill: parent
        color: Theme.surface
        clip: true
        antialiasing: true
        // Hidden while open, its size kept.
        opacity: container.routeOpen ? 0 : 1

        Loader {
            id: face
            width: parent.width
            sourceComponent: container.closedBuilder
            onLoaded: {
                if (item.hasOwnProperty("openContainer"))
                    item.openContainer = container.openContainer
            }
        }
    }

    TapHandler {
        enabled: container.tappable && !container.routeOpen
        onTapped: container.openContainer()
    }
}
